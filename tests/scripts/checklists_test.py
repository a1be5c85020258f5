#!/usr/bin/env python3
"""CONTRIBUTING.md's checklists on the real tree: each step that a reading of the sources can
check fails here when it is skipped (the steps a build or a C++ test checks are left to those)."""
import glob
import json
import os
import re
import sys
import unittest

ROOT = os.path.abspath(sys.argv.pop(1))
CATALOGUE = "tests/app/commands/command_catalogue.tsv"
SHORTCUT_MANIFEST = "src/app/shortcuts/manifest.cpp"
PAGE = "ui/src"

# Known commands the page never sends, each with the reason.
NOT_FROM_THE_PAGE = {
    "get_dictation": "the page follows dictation through its events; the end-to-end tests read it",
}

# Libraries under src/services/ that run no service of their own: building blocks the commands
# and the other services call.
NOT_STARTED = {
    "chosen_file": "writes a file where the clinician chose, for the commands that save one",
    "language_model": "the tokenizer the drafting and the assistant services share",
    "note_export": "a note on the clipboard or as a PDF, called by its commands",
}


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def page_sources():
    paths = glob.glob(os.path.join(ROOT, PAGE, "**", "*.js"), recursive=True)
    paths += glob.glob(os.path.join(ROOT, PAGE, "**", "*.jsx"), recursive=True)
    return {os.path.relpath(p, ROOT): read(os.path.relpath(p, ROOT)) for p in sorted(paths)}


def known_commands():
    lines = read(CATALOGUE).splitlines()[1:]
    return [line.split("\t")[0] for line in lines if line.strip()]


class PageCommands(unittest.TestCase):
    def test_the_page_sends_only_known_commands(self):
        known = set(known_commands())
        sent = re.compile(r"\b(?:call|invokeRaw|invoke)\(\s*'([a-z0-9_]+)'")
        for path, text in page_sources().items():
            for match in sent.finditer(text):
                with self.subTest(path=path, command=match.group(1)):
                    self.assertTrue(match.group(1) in known, f"{path} sends {match.group(1)}, which the desktop does not "
                                  f"know: add it to known_commands.cpp and {CATALOGUE}, or fix the name")

    def test_every_known_command_is_sent_by_the_page(self):
        texts = "\n".join(page_sources().values())
        for name in known_commands():
            if name in NOT_FROM_THE_PAGE:
                continue
            with self.subTest(command=name):
                self.assertTrue(re.search(rf"['\"`]{name}['\"`]", texts), f"no module of the page sends {name}: call it from "
                                 f"its resource's module in ui/src/stores/")

    def test_the_reasons_name_known_commands(self):
        self.assertLessEqual(set(NOT_FROM_THE_PAGE), set(known_commands()))


class StoreCalls(unittest.TestCase):
    def stores(self):
        return {p: t for p, t in page_sources().items() if p.startswith(f"{PAGE}/stores/")}

    def test_a_store_sends_a_builders_record_or_the_keys_themselves(self):
        declared = re.compile(r"^(?:export )?(?:const|function) (\w+)", re.M)
        shared = set(declared.findall(read(f"{PAGE}/inputs.js")))
        # The argument after the command's name: a builder of inputs.js or of the store module itself,
        # an object literal, a record the caller built (a bare name), a choice between those, or nothing.
        bare = r"(?:[A-Za-z_$][\w$]*)"
        sent = re.compile(r"\bcall\(\s*'([a-z0-9_]+)'\s*(,\s*)?")
        for path, text in self.stores().items():
            builders = "|".join(sorted(shared | set(declared.findall(text))))
            plain = rf"(?:\{{|{bare}\s*[,)]|undefined\b|(?:{builders})\(|{bare}\s*(?:===?[^?]*)?\?)"
            for match in sent.finditer(text):
                if not match.group(2):
                    continue
                with self.subTest(path=path, command=match.group(1)):
                    rest = text[match.end():]
                    self.assertTrue(re.match(plain, rest), f"{path} sends {match.group(1)} with {rest[:40]!r}: build "
                                    f"the input in ui/src/inputs.js or write its keys at the call (CONTRIBUTING.md, "
                                    f"a page command, step 2)")

    def test_the_note_readers_import_no_store(self):
        for path in glob.glob(os.path.join(ROOT, PAGE, "note", "readers.js")):
            self.assertNotRegex(read(os.path.relpath(path, ROOT)), r"from '\.\./stores/",
                                "note/readers.js imports a store: keep a reader that holds a store's records in "
                                "that store's module")


class Threads(unittest.TestCase):
    def test_every_way_to_run_a_thread_is_listed(self):
        text = read("CONTRIBUTING.md")
        section = text[text.index("## Threads"):]
        section = section[:section.index("\n## ", 1)]
        for path in sorted(glob.glob(os.path.join(ROOT, "src", "core", "tasks", "*.hpp"))):
            name = os.path.relpath(path, os.path.join(ROOT, "src"))
            with self.subTest(header=name):
                self.assertIn(f"`{name}`", section, f"src/{name} is a way to run or hand over work that "
                              f"CONTRIBUTING.md's Threads section does not list: say when to use it there")


class Services(unittest.TestCase):
    def folders(self):
        base = os.path.join(ROOT, "src", "services")
        return sorted(d for d in os.listdir(base) if os.path.exists(os.path.join(base, d, "CMakeLists.txt")))

    def test_every_service_is_built_by_the_application(self):
        wiring = "\n".join(read(os.path.relpath(p, ROOT)) for p in
                           sorted(glob.glob(os.path.join(ROOT, "src/app/setup/*.cpp")) +
                                  glob.glob(os.path.join(ROOT, "src/app/shell/*.cpp"))))
        for name in self.folders():
            if name in NOT_STARTED:
                continue
            with self.subTest(service=name):
                self.assertTrue(f'#include "services/{name}/' in wiring, f"src/services/{name}/ is never built: build it "
                              f"in setup_app (src/app/setup/setup_hook.cpp) in its place in the start order")

    def test_the_building_blocks_are_folders_of_services(self):
        self.assertLessEqual(set(NOT_STARTED), set(self.folders()))


class Screens(unittest.TestCase):
    def test_every_route_shows_a_screen(self):
        app = read(f"{PAGE}/app.jsx")
        origin = {}
        for names, source in re.findall(r"import\s*\{([^}]*)\}\s*from\s*'\./([^']+)'", app):
            for name in names.split(","):
                origin[name.strip().split(" as ")[-1].strip()] = source
        routes = re.findall(r"<Route\b[^>]*\bcomponent=\{(\w+)\}", app)
        self.assertTrue(routes, "no <Route> in app.jsx")
        for component in routes:
            with self.subTest(component=component):
                source = origin.get(component, "")
                self.assertTrue(source.startswith("screens/") and os.path.exists(os.path.join(ROOT, PAGE, source)),
                                f"the route's {component} is not a screen of ui/src/screens/")

    def test_every_place_the_page_goes_has_a_route(self):
        app = read(f"{PAGE}/app.jsx")
        routed = {m.group(1) for m in re.finditer(r"<Route\b[^>]*\bpath=\"/([a-z][a-z0-9-]*)", app)}
        # A path literal inside the page, '/name' or `/name/${id}`; files ('/editor.js') are not places.
        place = re.compile(r"['\"`]/([a-z][a-z0-9-]*)(?![a-z0-9.-])")
        for path, text in page_sources().items():
            for match in place.finditer(text):
                with self.subTest(path=path, place=match.group(1)):
                    self.assertTrue(match.group(1) in routed, f"{path} goes to /{match.group(1)}, which has no route: "
                                  f"add its <Route> in ui/src/app.jsx and its file in ui/src/screens/")


    def test_the_sidebar_and_the_shortcuts_go_to_routes(self):
        app = read(f"{PAGE}/app.jsx")
        routed = {m.group(1) for m in re.finditer(r"<Route\b[^>]*\bpath=\"(/[a-z][a-z0-9-]*)\"", app)}
        for path in re.findall(r"\['(/[a-z][a-z0-9-]*)',\s*'[^']*',\s*'[a-z-]+'\]", app):
            with self.subTest(sidebar=path):
                self.assertIn(path, routed, f"the sidebar's {path} has no <Route> in ui/src/app.jsx")
        keyboard = re.search(r"const routes = \{([^}]*)\}", app)
        self.assertTrue(keyboard, "no keyboard route map (const routes = {...}) in ui/src/app.jsx")
        keys = dict(re.findall(r"(\w+):\s*'(/[a-z][a-z0-9-]*)'", keyboard.group(1)))
        manifest = read(SHORTCUT_MANIFEST)
        actions = json.loads(manifest[manifest.index('R"json(') + 7:manifest.index(')json"')])["actions"]
        page_keys = set(re.findall(r"^\s*(\w+):\s*\{\s*code:", read(f"{PAGE}/shortcuts.js"), re.M))
        for action, path in keys.items():
            with self.subTest(action=action):
                self.assertIn(path, routed, f"the keyboard's {action} goes to {path}, which has no <Route>")
                self.assertIn(action, actions, f"the keyboard's {action} is no action of {SHORTCUT_MANIFEST}")
                self.assertEqual(actions[action].get("href", path), path,
                                 f"{SHORTCUT_MANIFEST} sends {action} elsewhere than the keyboard's route map")
        for action, entry in actions.items():
            if "href" in entry and action in page_keys:
                with self.subTest(action=action):
                    self.assertEqual(keys.get(action), entry["href"], f"{action} goes to {entry['href']} in "
                                     f"{SHORTCUT_MANIFEST} but the keyboard's route map in ui/src/app.jsx does not")


class Events(unittest.TestCase):
    def sent(self):
        names = set()
        call = re.compile(r"\b(?:emit_to|try_emit_to|emit_all|window_sink|page_event)\(")
        for path in glob.glob(os.path.join(ROOT, "src", "**", "*.[ch]pp"), recursive=True):
            for line in read(os.path.relpath(path, ROOT)).splitlines():
                if call.search(line):
                    names |= set(re.findall(r'"([a-z]+(?:-[a-z]+)+)"', line))
        # The pumped events' names.
        pumped = read("src/workflow/events/event_names.hpp")
        names |= set(re.findall(r'return "([a-z]+(?:-[a-z]+)+)";', pumped))
        return names

    def heard(self):
        texts = "\n".join(page_sources().values())
        return set(re.findall(r"(?:\blisten\(\s*|\bevent:\s*)'([a-z]+(?:-[a-z]+)+)'", texts))

    def test_every_event_the_desktop_sends_is_heard_by_the_page(self):
        sent, heard = self.sent(), self.heard()
        self.assertTrue(sent, "no event found in src/")
        for name in sorted(sent - heard):
            with self.subTest(event=name):
                self.fail(f"the desktop sends {name}, which no module of the page listens for: listen for it in its "
                          f"resource's module in ui/src/stores/")
        for name in sorted(heard - sent):
            with self.subTest(event=name):
                self.fail(f"the page listens for {name}, which the desktop never sends: fix the name on one side")


class Checklists(unittest.TestCase):
    def section(self, text, title):
        section = text[text.index(title):]
        return section[:section.index("\n## ", 1)] if "\n## " in section[1:] else section

    def test_every_file_a_checklist_names_exists(self):
        text = read("CONTRIBUTING.md")
        # The checklists and the life of a request: both name the files a change passes through.
        named = self.section(text, "## Checklists") + self.section(text, "## The life of a request")
        for path in re.findall(r"`([A-Za-z0-9_./-]+)`", named):
            if "/" not in path and not re.search(r"\.(cpp|hpp|js|jsx|mjs|tsv)$", path):
                continue
            candidates = [path, f"src/{path}", f"{PAGE}/{path}", f"sidecars/speech/src/{path}"]
            if "/" not in path:  # a file named beside its folder in the same step
                for top in ("src", "tests", "protocol", PAGE):
                    candidates += [os.path.relpath(p, ROOT) for p in
                                   glob.glob(os.path.join(ROOT, top, "**", path), recursive=True)]
            with self.subTest(path=path):
                self.assertTrue(any(os.path.exists(os.path.join(ROOT, c.rstrip("/"))) for c in candidates),
                                f"CONTRIBUTING.md's checklists name {path}, which is not in the tree: name what "
                                f"replaced it")


    def test_every_function_named_in_a_file_is_defined_there(self):
        text = read("CONTRIBUTING.md")
        pairs = re.findall(r"`([A-Za-z_~][\w:~]*)`\s+in\s+`([A-Za-z0-9_./-]+\.(?:cpp|hpp|js|jsx|mjs))`", text)
        self.assertTrue(pairs, "CONTRIBUTING.md names no function in a file")
        for name, path in sorted(set(pairs)):
            with self.subTest(function=name, path=path):
                found = [c for c in (path, f"src/{path}", f"{PAGE}/{path}", f"sidecars/speech/src/{path}")
                         if os.path.isfile(os.path.join(ROOT, c))]
                self.assertTrue(found, f"CONTRIBUTING.md names {path}, which is not in the tree: name what replaced it")
                self.assertTrue(defines(read(found[0]), name), f"CONTRIBUTING.md says {name} is in {path}, which does "
                                f"not define it: name the file that does now")


# What may stand between a function's parameter list and its body.
QUALIFIERS = r"(?:\s|const\b|noexcept\b|override\b|final\b|mutable\b|->\s*[\w:<>,\s*&]+)*(?::[^;{]*)?\{"


def defines(text, name):
    """Whether the source defines the function, method or component `name` (`Class::name` for a member)."""
    if re.search(rf"\b(?:function\*?|class|struct)\s+{re.escape(name)}\b|\b(?:const|let)\s+{re.escape(name)}\s*=", text):
        return True
    for match in re.finditer(rf"(?<![\w:.]){re.escape(name)}\s*\(", text):
        depth, i = 0, match.end() - 1
        while i < len(text):
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            if depth == 0:
                break
            i += 1
        if re.match(QUALIFIERS, text[i + 1:i + 400]):
            return True
    return False


COMMANDS = "src/app/commands"
SHELL_COMMANDS = "src/app/shell/shell_commands.cpp"


def known_command_keys():
    text = read("src/app/commands/known_commands.cpp")
    rows = re.findall(r'\{"(\w+)",\s*CommandMode::\w+,\s*\{([^}]*)\}\}', text)
    return {name: re.findall(r'"(\w+)"', keys) for name, keys in rows}


def parameters(text, open_paren):
    """The parameters of the list that opens at `open_paren`, split at the top level."""
    depth, current, out = 0, "", []
    for i in range(open_paren, len(text)):
        c = text[i]
        if c in "(<[{":
            depth += 1
            if depth == 1:
                continue
        elif c in ")>]}":
            depth -= 1
            if depth == 0:
                out.append(current.strip())
                return [p for p in out if p]
        if c == "," and depth == 1:
            out.append(current.strip())
            current = ""
        else:
            current += c
    raise ValueError("unclosed parameter list")


def registrations():
    """(command, file, handler's page parameters) for each `table.add` of the command table."""
    paths = sorted(glob.glob(os.path.join(ROOT, COMMANDS, "**", "*.cpp"), recursive=True))
    paths = [os.path.relpath(p, ROOT) for p in paths] + [SHELL_COMMANDS]
    found = []
    for path in paths:
        text = read(path)
        for match in re.finditer(r'\btable\.add\(\s*"(\w+)",\s*', text):
            rest = match.end()
            if text[rest] == "[":
                params = parameters(text, text.index("(", rest))
            else:
                handler = re.match(r"[\w:]+", text[rest:]).group(0).split("::")[-1]
                definition = re.search(rf"\b{handler}\(\s*const CommandContext&", text)
                if definition is None:
                    raise AssertionError(f"{path}: no definition of the handler {handler} of {match.group(1)}")
                params = parameters(text, definition.start() + len(handler))
            found.append((match.group(1), path, params[1:]))
    return found


def parameter_type(parameter):
    return re.sub(r"\s+\w+$", "", parameter).replace("const ", "").replace("&", "").strip()


def qualifier(path, written):
    """The namespace a handler's file means by the type it wrote (`dc::X`, or `X` after a using)."""
    text = read(path)
    if "::" in written:
        head, _, name = written.rpartition("::")
        first, _, tail = head.partition("::")
        alias = re.search(rf"\bnamespace\s+{first}\s*=\s*([\w:]+)\s*;", text)
        space = alias.group(1) + ("::" + tail if tail else "") if alias else head
        return space, name
    using = re.search(rf"\busing\s+([\w:]+)::{written}\s*;", text)
    return (using.group(1) if using else None), written


def header_definitions():
    paths = glob.glob(os.path.join(ROOT, "src", "**", "*.hpp"), recursive=True)
    return {os.path.relpath(p, ROOT): read(os.path.relpath(p, ROOT)) for p in sorted(paths)}


def defining_headers(headers, space, name, seen=()):
    """Headers that define `name` in namespace `space` (or anywhere, without one), through aliases."""
    out = []
    for path, text in headers.items():
        opens = re.findall(r"\bnamespace\s+([\w:]+)\s*\{", text)
        if space and not any(o.endswith(space.split("::")[-1]) or o.endswith(space) for o in opens):
            continue
        if re.search(rf"^\s*(?:struct|class)\s+{name}\b[^;]*?\{{", text, re.M):
            out.append(path)
        alias = re.search(rf"^\s*using\s+{name}\s*=\s*([\w:]+)\s*;", text, re.M)
        if alias and (path, name) not in seen:
            target = alias.group(1).split("::")[-1]
            local = {path: text}
            out += defining_headers(local, None, target, seen + ((path, name),)) or \
                   defining_headers(headers, space, target, seen + ((path, name),))
    return out


class InputRecords(unittest.TestCase):
    def test_every_page_commands_input_record_is_in_an_inputs_header(self):
        keys = known_command_keys()
        headers = header_definitions()
        records = {}
        for command, path, params in registrations():
            if "input" not in keys.get(command, []):
                continue
            written = parameter_type(params[keys[command].index("input")])
            records.setdefault((path, written), []).append(command)
        self.assertTrue(records, "no command of the table reads an input record")
        for (path, written), commands in sorted(records.items()):
            space, name = qualifier(path, written)
            with self.subTest(record=written, commands=commands):
                found = sorted(set(defining_headers(headers, space, name)))
                self.assertTrue(found, f"{path} reads {written} for {commands[0]}, and no header of src/ defines it")
                self.assertEqual(len(found), 1, f"{written} of {path} is defined in several headers: {found}")
                self.assertRegex(found[0], r"^src/domain/.+_inputs\.hpp$",
                                 f"{written}, the input of {commands[0]}, is defined in {found[0]}: move it with its "
                                 f"reader to its subject's src/domain/<subject>/*_inputs.hpp")


WORKER_ENGINE = "sidecars/speech/src/engine"
PROTOCOL_CHECKLIST = "protocol/protocol.hpp"
# The worker's handlers of the language model's requests: each type they handle is one
# `is_language_model_type` names, so no other request unloads the model under it.
LANGUAGE_MODEL_HANDLERS = ("language_model_request.cpp", "summary_request.cpp", "chat_request.cpp", "knowledge_request.cpp")


def request_types():
    text = read("protocol/messages.hpp")
    body = text[text.index("enum class RequestType"):]
    body = body[body.index("{") + 1:body.index("};")]
    return [name.strip() for name in body.split(",") if name.strip()]


def function_body(text, signature):
    start = text.index(signature)
    depth, i = 0, text.index("{", start)
    for j in range(i, len(text)):
        depth += {"{": 1, "}": -1}.get(text[j], 0)
        if depth == 0:
            return text[i:j + 1]
    return text[i:]


class ProtocolChecklist(unittest.TestCase):
    def test_every_file_the_protocol_checklist_names_exists(self):
        text = read(PROTOCOL_CHECKLIST)
        checklist = text[text.index("// Adding a worker request"):text.index("#pragma once")]
        for path in sorted(set(re.findall(r"([A-Za-z0-9_]+(?:/[A-Za-z0-9_<>]+)*/?[A-Za-z0-9_<>{},.]*\.(?:hpp|cpp|txt))", checklist))):
            if "<" in path:
                continue  # a pattern: checked below
            with self.subTest(path=path):
                candidates = [path, f"src/ondevice/{path}", f"sidecars/speech/src/{path}", f"tests/ondevice/worker_codec/{path}"]
                candidates += [os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "**", path), recursive=True)
                               if "third_party" not in p and "/build/" not in p]
                self.assertTrue(any(os.path.exists(os.path.join(ROOT, c)) for c in candidates),
                                f"{PROTOCOL_CHECKLIST}'s checklist names {path}, which is not in the tree")

    def test_the_handlers_and_requests_are_where_the_checklist_says(self):
        for pattern in (f"{WORKER_ENGINE}/*_request.cpp", "src/ondevice/engine/requests/*_request.cpp"):
            with self.subTest(pattern=pattern):
                self.assertTrue(glob.glob(os.path.join(ROOT, pattern)), f"no file matches {pattern}: fix the checklist")

    def test_the_dispatch_names_every_request_type(self):
        dispatch = function_body(read(f"{WORKER_ENGINE}/dispatcher.cpp"), "Dispatcher::dispatch(")
        self.assertNotIn("default:", dispatch, "the dispatch has a default: a new type would pass unnoticed")
        for name in request_types():
            with self.subTest(type=name):
                self.assertIn(f"case T::{name}:", dispatch, f"the dispatch in dispatcher.cpp does not name {name}")

    def test_every_language_model_request_is_a_language_model_type(self):
        dispatcher = read(f"{WORKER_ENGINE}/dispatcher.cpp")
        named = set(re.findall(r"T::(\w+)", function_body(dispatcher, "bool is_language_model_type(")))
        dispatch = function_body(dispatcher, "Dispatcher::dispatch(")
        handlers = set()
        for name in LANGUAGE_MODEL_HANDLERS:
            handlers |= set(re.findall(r"Dispatcher::(\w+)\(", read(f"{WORKER_ENGINE}/{name}")))
        for case, handler in re.findall(r"case T::(\w+):\s*(?:if [^;]*;\s*)?return (\w+)\(", dispatch):
            if handler in handlers:
                with self.subTest(type=case):
                    self.assertIn(case, named, f"{case} runs on the language model but is_language_model_type "
                                  f"does not name it: another request would unload the model under it")


if __name__ == "__main__":
    unittest.main()
