#!/usr/bin/env python3
"""scripts/check-tree on small trees: each fault it exists to catch is caught, a sound tree passes."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(sys.argv.pop(1), "scripts", "check-tree")

SOUND = {
    "src/core/base/try.hpp": "#pragma once\n",
    "src/core/base/CMakeLists.txt": "",
    "src/workflow/jobs/CMakeLists.txt": "",
    "src/vault/CMakeLists.txt": "",
    "src/vault/clients/clients.hpp": '#include "vault/sessions/sessions.hpp"\nnamespace talvorin::vault::clients {}\n',
    "src/vault/sessions/sessions.hpp": '#include "vault/clients/clients.hpp"\nnamespace talvorin::vault::sessions {}\n',
    "src/workflow/jobs/jobs.hpp": '#include "core/base/try.hpp"\nnamespace talvorin::workflow::jobs {\nnamespace detail {}\n}\n',
    "src/app/shell/run.cpp": ('#include "workflow/jobs/jobs.hpp"\n'
                              "namespace talvorin::workflow::jobs {\nclass JobManager;\n}  // forward only\n"
                              "namespace talvorin::app::shell::detail {\nvoid run() {}\n}\n"),
    "src/ondevice/engine/CMakeLists.txt": "",
    "src/ondevice/engine/scheduler.cpp": '#include "workflow/jobs/jobs.hpp"\nnamespace talvorin::ondevice::engine {}\n',
    # A folder's names its parent's callers use unqualified, opened apart on the lines below.
    "src/ondevice/engine/requests/chat.cpp": ("namespace talvorin::ondevice::engine {\ninline namespace requests {\n"
                                              "namespace exchange {\nvoid f() {}\n}\n}  // namespace requests\n}\n"),
    "src/ondevice/engine/requests/warm.cpp": ("namespace talvorin::ondevice::engine { inline namespace requests {\n"
                                              "void f() {}\n}}\n"),
    "src/main.cpp": "int main() {}\n",
    "sidecars/speech/src/frames/wire.hpp": "namespace speech::frames {}\n",
    "sidecars/speech/src/engine/loop.cpp": '#include "frames/wire.hpp"\nnamespace speech::engine {}\n',
    "platform/log/log.hpp": "namespace talvorin::platform::log {}\n",
    "tests/workflow/jobs/jobs_test.cpp": "// a comment that says .detach() is not code\n",
    "ui/src/screens/clients.jsx": ("import { errorMessage } from '../bridge.js';\n"
                                   "import { clients, saveClient } from '../stores/clients.js';\n"),
    "protocol/chat.hpp": 'struct ChatDone {\n  static constexpr auto fields() { return std::tuple{field("totalMs", &ChatDone::total_ms)}; }\n};\n',
    "protocol/messages.hpp": ('inline constexpr std::array<std::string_view, 2> kResponseNames{"captureStopped",\n'
                              '                                                                 "chat.done"};\n'),
    # The desktop's own stored records may share a key's or a message's name: they are not the wire.
    "src/domain/assistant/provenance.cpp": ('namespace talvorin::domain::assistant {\nconst char* k = "totalMs";\n'
                                            'const char* m = "chat.done";\n}\n'),
}

# One model of two files, and the README table it makes.
MANIFEST = ('{"models": [{"name": "Transcription model", "licence": "MIT", "sources": [{"repository": "org/model",'
            ' "files": [{"path": "a.bin", "size": 1000}, {"path": "b.json", "size": 24}]}]}]}')
README = ("# Tree\n\n| Model | Hub repository / file | Size | Licence |\n|---|---|---|---|\n"
          "| Transcription model | `org/model` / `a.bin`, `b.json` | 1,024 bytes | MIT |\n\nMore text.\n")


def function_of(lines):
    """A function of the given length, from its signature to its closing brace."""
    return "void step() {\n" + "  tick();\n" * (lines - 2) + "}\n"


WIDE_FOLDER = {f"src/workflow/jobs/part_{i}.cpp": "namespace talvorin::workflow::jobs {}\n" for i in range(40)}  # beside jobs.hpp

FAULTS = [
    ("namespace other than the folder's", {"src/workflow/jobs/queue.hpp": "namespace talvorin::jobs {\nint x;\n}\n"},
     "src/workflow/jobs/queue.hpp:1: opens namespace talvorin::jobs"),
    ("worker namespace other than the folder's", {"sidecars/speech/src/engine/x.hpp": "namespace speech {\n}\n"},
     "opens namespace speech; a file in this folder opens speech::engine"),
    ("platform namespace other than the folder's", {"platform/log/x.cpp": "namespace platform::log {\n}\n"},
     "opens namespace platform::log"),
    ("an inline namespace other than the folder's",
     {"src/ondevice/engine/requests/chat.cpp": "namespace talvorin::ondevice::engine {\ninline namespace other {\n}\n}\n"},
     "src/ondevice/engine/requests/chat.cpp:1: opens namespace talvorin::ondevice::engine::other"),
    ("the parent's namespace alone",
     {"src/ondevice/engine/requests/chat.cpp": "namespace talvorin::ondevice::engine {\nvoid f() {}\n}\n"},
     "src/ondevice/engine/requests/chat.cpp:1: opens namespace talvorin::ondevice::engine;"),
    ("a block that defines, not only declares",
     {"src/app/shell/more.cpp": "namespace talvorin::workflow::jobs {\nclass JobManager {};\n}\n"},
     "src/app/shell/more.cpp:1: opens namespace talvorin::workflow::jobs"),
    ("include cycle", {"src/core/base/try.hpp": '#include "workflow/jobs/jobs.hpp"\n'},
     "include cycle between libraries src/core/base, src/workflow/jobs"),
    ("detached thread", {"src/workflow/jobs/pool.cpp": "namespace talvorin::workflow::jobs {\nvoid f(std::thread& t) { t.detach(); }\n}\n"},
     "src/workflow/jobs/pool.cpp:2: detaches a thread"),
    ("detached thread in a test", {"tests/workflow/jobs/pool_test.cpp": "void f(std::thread& t) { t\n  .detach (); }\n"},
     "tests/workflow/jobs/pool_test.cpp:2: detaches a thread"),
    ("a known place that is in shape now", {"scripts/check-tree.known": "detach src/workflow/jobs/gone.cpp\n"},
     "'detach src/workflow/jobs/gone.cpp' is in shape now; remove its line"),
    ("worker folders include each other",
     {"sidecars/speech/src/frames/wire.hpp": '#include "engine/loop.hpp"\nnamespace speech::frames {}\n',
      "sidecars/speech/src/engine/loop.hpp": "namespace speech::engine {}\n"},
     "include cycle between libraries sidecars/speech/src/engine, sidecars/speech/src/frames"),
    ("source at the worker's root", {"sidecars/speech/src/main.cpp": "int main() {}\n"},
     "sidecars/speech/src/main.cpp: a source at the worker's root"),
    ("a README model table the manifest no longer makes",
     {"src/ondevice/models/model_manifest.json": MANIFEST, "README.md": README.replace("1,024 bytes", "999 bytes")},
     "README.md: the model table differs from src/ondevice/models/model_manifest.json; replace it with:"),
    ("a screen that calls the desktop", {"ui/src/screens/jobs.jsx": "import { call, errorMessage } from '../bridge.js';\n"},
     "ui/src/screens/jobs.jsx:1: a page view calls the desktop itself (call)"),
    ("a screen that listens across lines",
     {"ui/src/screens/jobs.jsx": "// jobs\nimport {\n  errorMessage,\n  listen as on,\n} from '../bridge.js';\n"},
     "ui/src/screens/jobs.jsx:2: a page view calls the desktop itself (listen)"),
    ("a screen that reaches the bridge object", {"ui/src/screens/jobs.jsx": "window.__TALVORIN_INTERNALS__.invoke('x');\n"},
     "ui/src/screens/jobs.jsx: a page view reaches the desktop bridge itself"),
    ("a layer that includes one above it",
     {"src/vault/clients/clients.hpp": '#include "workflow/jobs/jobs.hpp"\nnamespace talvorin::vault::clients {}\n'},
     "src/vault/clients/clients.hpp:1 includes workflow/jobs/jobs.hpp: vault/ may use only"),
    ("jobs and events that reach up to the engine",
     {"src/workflow/jobs/jobs.hpp": '#include "ondevice/engine/scheduler.hpp"\nnamespace talvorin::workflow::jobs {}\n',
      "src/ondevice/engine/scheduler.hpp": "namespace talvorin::ondevice::engine {}\n"},
     "src/workflow/jobs/jobs.hpp:1 includes ondevice/engine/scheduler.hpp: workflow/ may use only"),
    ("a thread started another way", {"src/workflow/jobs/pool.cpp": "namespace talvorin::workflow::jobs {\nstd::thread t;\n}\n"},
     "src/workflow/jobs/pool.cpp:2: starts a thread another way than CONTRIBUTING.md's"),
    ("a write to standard error", {"src/workflow/jobs/pool.cpp": 'namespace talvorin::workflow::jobs {\nvoid f() { std::cerr << "x"; }\n}\n'},
     "src/workflow/jobs/pool.cpp:2: writes to standard error"),
    ("a key of a protocol table spelled by the worker",
     {"sidecars/speech/src/engine/loop.cpp": 'namespace speech::engine {\nconst char* k = "totalMs";\n}\n'},
     'sidecars/speech/src/engine/loop.cpp: spells wire keys outside protocol/: totalMs (line 2)'),
    ("a key both programs spell and no protocol table names",
     {"src/ondevice/engine/scheduler.cpp": 'namespace talvorin::ondevice::engine {\nconst char* k = "firstChunk";\n}\n',
      "sidecars/speech/src/engine/loop.cpp": 'namespace speech::engine {\nconst char* k = "firstChunk";\n}\n'},
     'src/ondevice/engine/scheduler.cpp: spells wire keys outside protocol/: firstChunk (line 2)'),
    ("a message name spelled by the desktop's wire code",
     {"src/ondevice/engine/scheduler.cpp": ('namespace talvorin::ondevice::engine {\n// "captureStopped" in a comment\n'
                                            'bool stopped(std::string_view t) { return t == "captureStopped"; }\n}\n')},
     'src/ondevice/engine/scheduler.cpp: spells message names outside protocol/: captureStopped (line 3)'),
    ("a message name spelled by the worker",
     {"sidecars/speech/src/engine/loop.cpp": 'namespace speech::engine {\nconst char* done = "chat.done";\n}\n'},
     'sidecars/speech/src/engine/loop.cpp: spells message names outside protocol/: chat.done (line 2)'),
    ("the shell that calls the desktop", {"ui/src/app.jsx": "import { errorMessage, invokeRaw } from './bridge.js';\n"},
     "ui/src/app.jsx:1: a page view calls the desktop itself (invokeRaw)"),
    ("a folder of more than 40 sources", WIDE_FOLDER,
     "src/workflow/jobs: 41 source files, more than 40"),
    ("a function longer than 150 lines",
     {"src/workflow/jobs/long.cpp": "namespace talvorin::workflow::jobs {\n" + function_of(151) + "}\n"},
     "src/workflow/jobs/long.cpp:2: step is 151 lines long, more than 150"),
    ("a worker function longer than 150 lines",
     {"sidecars/speech/src/engine/loop.cpp": "namespace speech::engine {\n" + function_of(151) + "}\n"},
     "sidecars/speech/src/engine/loop.cpp:2: step is 151 lines long, more than 150"),
    ("a long member function whose braces sit in strings and comments",
     {"src/workflow/jobs/long.cpp": ("namespace talvorin::workflow::jobs {\nclass Queue {\n  // {\n  void f() {\n"
                                     "    const char* s = \"}\";\n" + "    tick();\n" * 148 + "  }\n};\n}\n")},
     "src/workflow/jobs/long.cpp:4: f is 151 lines long"),
    ("a long constructor whose members are braced",
     {"src/workflow/jobs/long.cpp": ("namespace talvorin::workflow::jobs {\nQueue::Queue(int n) : a_{n}, b_{n} {\n" +
                                     "  tick();\n" * 149 + "}\n}\n")},
     "src/workflow/jobs/long.cpp:2: Queue::Queue is 151 lines long"),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in {**SOUND, **files}.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        return subprocess.run([CHECK, root], capture_output=True, text=True)


class CheckTree(unittest.TestCase):
    def test_sound_tree_passes(self):
        result = run({})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")

    def test_known_places_are_let_through(self):
        files = {"src/workflow/jobs/pool.cpp": "void f(std::thread& t) { t.detach(); }\n",
                 "scripts/check-tree.known": ("# still detached\ndetach src/workflow/jobs/pool.cpp\n"
                                              "thread src/workflow/jobs/pool.cpp\n")}
        result = run(files)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_readme_table_made_from_the_manifest_passes(self):
        result = run({"src/ondevice/models/model_manifest.json": MANIFEST, "README.md": README})
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_rooms_at_their_limits_pass(self):
        files = {f"src/workflow/jobs/part_{i}.cpp": "namespace talvorin::workflow::jobs {}\n" for i in range(38)}
        table = "const int kTable[] = {\n" + "    1,\n" * 300 + "};\n"
        files["src/workflow/jobs/long.cpp"] = ("namespace talvorin::workflow::jobs {\n" + function_of(150) + table +
                                              "Queue::Queue(int n) : a_{n}, b_(n) {\n" + "  tick();\n" * 140 + "}\n}\n")
        result = run(files)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_known_wide_folder_is_let_through(self):
        result = run({**WIDE_FOLDER, "scripts/check-tree.known": "folder-size src/workflow/jobs\n"})
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_fault_is_named(self):
        for name, files, message in FAULTS:
            with self.subTest(name):
                result = run(files)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)


if __name__ == "__main__":
    unittest.main()
