// The built-in shortcut manifest shared with the page: every page action and the two desktop actions.
#include "app/shortcuts/manifest.hpp"

namespace talvorin::app::shortcuts {

namespace {

// A raw string, so backslashes reach the JSON parser untouched: the sidebar key is written as two
// backslashes and parses to one, the same text key_of_code gives for "Backslash". The text is
// parsed at run time on first use, so a JSON mistake made here still compiles and shows up only
// when a default is looked up. An omitted mod, shift or alt counts as false. For example,
// newClient has mod and shift with key "N" and becomes "CmdOrCtrl+Shift+N", while help has no
// flags and stays "F1".
constexpr std::string_view kManifest = R"json({
  "actions": {
    "dashboard": {
      "label": "Dashboard",
      "href": "/dashboard",
      "shortcut": {
        "code": "Digit1",
        "key": "1",
        "mod": true
      }
    },
    "clients": {
      "label": "Clients",
      "href": "/clients",
      "shortcut": {
        "code": "Digit2",
        "key": "2",
        "mod": true
      }
    },
    "sessions": {
      "label": "Sessions",
      "href": "/sessions",
      "shortcut": {
        "code": "Digit3",
        "key": "3",
        "mod": true
      }
    },
    "archive": {
      "label": "Archive",
      "href": "/archive",
      "shortcut": {
        "code": "Digit4",
        "key": "4",
        "mod": true
      }
    },
    "newSession": {
      "label": "New session",
      "href": "/new-session",
      "shortcut": {
        "code": "KeyN",
        "key": "N",
        "mod": true
      }
    },
    "newClient": {
      "label": "Add client",
      "shortcut": {
        "code": "KeyN",
        "key": "N",
        "mod": true,
        "shift": true
      }
    },
    "settings": {
      "label": "Settings",
      "href": "/settings",
      "shortcut": {
        "code": "Comma",
        "key": ",",
        "mod": true
      }
    },
    "help": {
      "label": "Help & getting started",
      "href": "/help",
      "shortcut": {
        "code": "F1",
        "key": "F1"
      }
    },
    "about": {
      "label": "About Talvorin",
      "shortcut": {
        "code": "KeyA",
        "key": "A",
        "mod": true,
        "shift": true
      }
    },
    "search": {
      "label": "Search workspace",
      "shortcut": {
        "code": "KeyK",
        "key": "K",
        "mod": true
      }
    },
    "sidebar": {
      "label": "Toggle sidebar",
      "shortcut": {
        "code": "Backslash",
        "key": "\\",
        "mod": true
      }
    },
    "jobs": {
      "label": "Background jobs",
      "shortcut": {
        "code": "KeyJ",
        "key": "J",
        "mod": true
      }
    },
    "assistant": {
      "label": "Assistant",
      "shortcut": {
        "code": "KeyE",
        "key": "E",
        "mod": true
      }
    },
    "assistantHistory": {
      "label": "Chat history",
      "shortcut": {
        "code": "KeyH",
        "key": "H",
        "mod": true,
        "shift": true
      }
    },
    "assistantNewChat": {
      "label": "New assistant conversation",
      "shortcut": {
        "code": "KeyN",
        "key": "N",
        "mod": true,
        "shift": true,
        "alt": true
      }
    },
    "assistantIncognito": {
      "label": "Toggle incognito chat",
      "shortcut": {
        "code": "KeyP",
        "key": "P",
        "mod": true,
        "alt": true
      }
    },
    "assistantFocus": {
      "label": "Toggle focused assistant",
      "href": "/assistant",
      "shortcut": {
        "code": "KeyF",
        "key": "F",
        "mod": true,
        "alt": true
      }
    },
    "announcements": {
      "label": "Notifications",
      "shortcut": {
        "code": "KeyN",
        "key": "N",
        "mod": true,
        "alt": true
      }
    },
    "appearance": {
      "label": "Toggle light/dark mode",
      "shortcut": {
        "code": "KeyT",
        "key": "T",
        "mod": true,
        "alt": true
      }
    },
    "submit": {
      "label": "Continue or submit",
      "shortcut": {
        "code": "Enter",
        "key": "Enter",
        "mod": true
      }
    },
    "save": {
      "label": "Save preview changes",
      "shortcut": {
        "code": "KeyS",
        "key": "S",
        "mod": true
      }
    },
    "edit": {
      "label": "Edit current item or draft",
      "shortcut": {
        "code": "KeyE",
        "key": "E",
        "mod": true,
        "shift": true
      }
    },
    "upload": {
      "label": "Upload audio",
      "shortcut": {
        "code": "KeyU",
        "key": "U",
        "mod": true
      }
    },
    "chooseFile": {
      "label": "Choose audio file",
      "shortcut": {
        "code": "KeyU",
        "key": "U",
        "mod": true,
        "shift": true
      }
    },
    "record": {
      "label": "Record or finish recording preview",
      "shortcut": {
        "code": "KeyR",
        "key": "R",
        "mod": true,
        "shift": true
      }
    },
    "pauseRecording": {
      "label": "Pause or resume recording preview",
      "shortcut": {
        "code": "KeyP",
        "key": "P",
        "mod": true,
        "shift": true
      }
    },
    "copy": {
      "label": "Copy transcript, summary or system info",
      "shortcut": {
        "code": "KeyC",
        "key": "C",
        "mod": true,
        "shift": true
      }
    },
    "finalise": {
      "label": "Finalise or amend note",
      "shortcut": {
        "code": "KeyM",
        "key": "M",
        "mod": true,
        "shift": true
      }
    },
    "archiveSession": {
      "label": "Archive or restore session",
      "shortcut": {
        "code": "Backspace",
        "key": "Backspace",
        "mod": true
      }
    },
    "transcript": {
      "label": "Transcript",
      "shortcut": {
        "code": "Digit1",
        "key": "1",
        "mod": true,
        "alt": true
      }
    },
    "mood": {
      "label": "Mood and emotions",
      "shortcut": {
        "code": "Digit2",
        "key": "2",
        "mod": true,
        "alt": true
      }
    },
    "summary": {
      "label": "Summary and treatment",
      "shortcut": {
        "code": "Digit3",
        "key": "3",
        "mod": true,
        "alt": true
      }
    },
    "notes": {
      "label": "My notes",
      "shortcut": {
        "code": "Digit4",
        "key": "4",
        "mod": true,
        "alt": true
      }
    },
    "previousSession": {
      "label": "Previous session with this client",
      "shortcut": {
        "code": "BracketLeft",
        "key": "[",
        "mod": true
      }
    },
    "nextSession": {
      "label": "Next session with this client",
      "shortcut": {
        "code": "BracketRight",
        "key": "]",
        "mod": true
      }
    },
    "play": {
      "label": "Play or pause preview",
      "shortcut": {
        "code": "Space",
        "key": "Space"
      }
    },
    "seekBack": {
      "label": "Back 10 seconds",
      "shortcut": {
        "code": "ArrowLeft",
        "key": "Left",
        "shift": true
      }
    },
    "seekForward": {
      "label": "Forward 10 seconds",
      "shortcut": {
        "code": "ArrowRight",
        "key": "Right",
        "shift": true
      }
    },
    "lockTalvorin": {
      "label": "Lock Talvorin",
      "shortcut": {
        "code": "KeyL",
        "key": "L",
        "mod": true,
        "shift": true
      }
    }
  },
  "desktopActions": {
    "show": {
      "label": "Open",
      "shortcut": {
        "code": "KeyO",
        "key": "O",
        "mod": true,
        "shift": true
      }
    },
    "quit": {
      "label": "Quit",
      "shortcut": {
        "code": "KeyQ",
        "key": "Q",
        "mod": true
      }
    }
  }
}
)json";

}  // namespace

// Hands out a view of static text, so it stays valid for the whole run and costs no copy or parse;
// parsed_manifest() keeps the parsed form. An accelerator is built from `key`, not `code`:
// seekBack has code "ArrowLeft" but key "Left", which gives "Shift+Left". Lookups go through
// `actions` before `desktopActions`, so an identifier present in both would take its shortcut from
// `actions`.
std::string_view manifest() { return kManifest; }

}  // namespace talvorin::app::shortcuts
