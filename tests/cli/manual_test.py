#!/usr/bin/env python3
"""The manual page against the command it documents.

Every option that `quorvex --help` and `quorvex SUBCOMMAND --help` list has an
entry in the manual (and every entry there is an option the command has),
every subcommand has its section, every exit status and environment variable
the help mentions is described, the version is the command's, and groff
formats the page without a warning.

Usage: manual_test.py MANUAL_PAGE QUORVEX
"""
import os
import re
import subprocess
import sys
import unittest

MANUAL = sys.argv[1] if len(sys.argv) > 1 else "doc/quorvex.1"
QUORVEX = sys.argv[2] if len(sys.argv) > 2 else "quorvex"
ENV = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z0-9][A-Za-z0-9-]*)")


def help_text(*args):
    run = subprocess.run([QUORVEX, *args, "--help"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=ENV, text=True)
    if run.returncode != 0:
        raise AssertionError(f"quorvex {' '.join(args)} --help: exit {run.returncode}\n"
                             f"{run.stderr}")
    return run.stdout


def help_options(text):
    """The option names of a help text's "Options:" list."""
    names = set()
    in_options = False
    for line in text.splitlines():
        if re.match(r"^\S.*:$", line):
            in_options = line == "Options:"
            continue
        m = re.match(r"^  (-\S+)", line)
        if in_options and m:
            names.update(n for n in m.group(1).split(",") if n)
    return names


def subcommands(text):
    names = []
    in_list = False
    for line in text.splitlines():
        if re.match(r"^\S.*:$", line):
            in_list = line == "Subcommands:"
            continue
        m = re.match(r"^  ([a-z][a-z0-9-]*)\s", line)
        if in_list and m:
            names.append(m.group(1))
    return names


def plain(roff):
    """Roff text of one line with the escapes and font macros taken out."""
    text = roff.replace("\\-", "-").replace("\\(dq", '"').replace("\\e", "\\")
    text = re.sub(r"\\f[BIRP]|\\f\(..|\\&|\\c", "", text)
    text = re.sub(r"^\.(B|I|BI|IB|BR|RB|IR|RI)\s+", "", text)
    return text.replace('"', "")


class Manual:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.lines = f.read().splitlines()
        # section title -> its lines; subsection titles.
        self.sections = {}
        self.subsections = []
        current = None
        for line in self.lines:
            if line.startswith('.\\"'):
                continue
            m = re.match(r"^\.SH\s+(.*)$", line)
            if m:
                current = plain(m.group(1)).strip()
                self.sections[current] = []
                continue
            m = re.match(r"^\.SS\s+(.*)$", line)
            if m:
                self.subsections.append(plain(m.group(1)).strip())
            if current is not None:
                self.sections[current].append(line)

    def tags(self, section):
        """The tags of the section's tagged paragraphs (the line after .TP)."""
        lines = self.sections.get(section, [])
        return [plain(lines[i + 1]) for i, line in enumerate(lines[:-1])
                if line.strip() == ".TP"]

    def options(self, section):
        found = set()
        for tag in self.tags(section):
            found.update(OPTION.findall(tag))
        return found

    def text(self, section):
        return "\n".join(plain(line) for line in self.sections.get(section, []))


class ManualPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.manual = Manual(MANUAL)
        cls.overview = help_text()
        cls.subcommands = subcommands(cls.overview)

    def test_groff_formats_it_without_warnings(self):
        run = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", MANUAL],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV,
                             text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, "", "groff warns about the manual page")

    def test_it_has_the_usual_sections(self):
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS",
                        "EXIT STATUS", "ENVIRONMENT", "EXAMPLES", "SEE ALSO"):
            self.assertIn(section, self.manual.sections, f"no {section} section")
        name = self.manual.text("NAME").strip()
        self.assertRegex(name, r"^quorvex - \S", "the NAME line must read 'quorvex - what it does'")

    def test_every_subcommand_has_its_sections(self):
        self.assertIn("build", self.subcommands)
        for sub in self.subcommands:
            self.assertTrue(any(s.startswith(f"quorvex {sub}") for s in self.manual.subsections),
                            f"COMMANDS has no '.SS quorvex {sub} ...' subsection")
            self.assertIn(f"{sub.upper()} OPTIONS", self.manual.sections,
                          f"no '.SH {sub.upper()} OPTIONS' section for quorvex {sub}")
            self.assertIn(f"quorvex {sub}", self.manual.text("SYNOPSIS"),
                          f"the SYNOPSIS does not show quorvex {sub}")

    def check_options(self, listed, section, command):
        documented = self.manual.options(section)
        missing = sorted(listed - documented)
        self.assertFalse(missing, f"{command} --help lists {', '.join(missing)}, which the "
                                  f"{section} section of the manual page (doc/quorvex.1.in) does not "
                                  f"describe (add a .TP entry)")
        unknown = sorted(documented - listed)
        self.assertFalse(unknown, f"the {section} section describes {', '.join(unknown)}, "
                                  f"which {command} --help does not list")

    def test_every_option_of_the_overview_is_described(self):
        listed = help_options(self.overview)
        self.assertIn("--version", listed)
        self.check_options(listed, "OPTIONS", "quorvex")

    def test_every_option_of_every_subcommand_is_described(self):
        for sub in self.subcommands:
            with self.subTest(subcommand=sub):
                listed = help_options(help_text(sub))
                self.assertIn("--help", listed)
                self.check_options(listed, f"{sub.upper()} OPTIONS", f"quorvex {sub}")

    def test_every_exit_status_is_described(self):
        statuses = set()
        for text in [self.overview] + [help_text(s) for s in self.subcommands]:
            m = re.search(r"Exit status:(.*?)(?:\n\n|\Z)", text, re.S)
            if m:
                statuses.update(re.findall(r"(?<![\w-])(\d+) [a-z]", m.group(1)))
        self.assertIn("0", statuses, "the help lists no exit statuses")
        described = {t.strip() for t in self.manual.tags("EXIT STATUS")}
        missing = sorted(statuses - described, key=int)
        self.assertFalse(missing, f"exit statuses {missing} are not in EXIT STATUS")

    def test_every_environment_variable_is_described(self):
        names = {"SOURCE_DATE_EPOCH"}
        for text in [self.overview] + [help_text(s) for s in self.subcommands]:
            names.update(re.findall(r"\$([A-Z][A-Z0-9_]+)", text))
        described = {t.strip() for t in self.manual.tags("ENVIRONMENT")}
        missing = sorted(names - described)
        self.assertFalse(missing, f"{missing} not described in ENVIRONMENT")

    def test_the_version_is_the_commands(self):
        run = subprocess.run([QUORVEX, "--version"], stdout=subprocess.PIPE, env=ENV, text=True)
        version = re.match(r"quorvex (\S+)", run.stdout).group(1)
        th = next(line for line in self.manual.lines if line.startswith(".TH "))
        self.assertIn(f'"quorvex {version}"', th)

    def test_the_examples_run_quorvex(self):
        self.assertIn("quorvex build", self.manual.text("EXAMPLES"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
