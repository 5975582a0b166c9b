#!/usr/bin/env python3
"""scripts/check-readers over one-file trees: each row is a source line and
whether the check lets it through."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../scripts/check-readers")

ROWS = [
    # (file, line, passes)
    ("internal/cli/a.cpp", 'auto r = atomicfile::ReadFile(p, atomicfile::kStateFileCap);', True),
    ("internal/cli/a.cpp", 'auto r = osfs::ReadTrusted(p);', False),
    ("internal/osfs/osfs_test.cpp", 'auto r = ReadTrusted(p);', True),
    ("internal/testsupport/testsupport.cpp", 'std::ifstream in(p);', True),
    ("internal/cli/a.cpp", 'std::ifstream in(p);', False),
    ("cmd/tool/main.cpp", 'FILE* f = fopen(p, "r");', False),
    ("internal/httpc/httpc.cpp", 'std::ifstream in(p);', True),
    ("internal/cli/a.cpp", 'int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);', False),
    ("internal/cli/a.cpp", 'int fd = ::open(p.c_str(),\n    O_RDWR | O_APPEND | O_CREAT, 0600);', False),
    ("internal/cli/a.cpp", 'int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);', True),
    ("internal/cli/a.cpp", 'int fd = ::openat(d, n, O_RDONLY | O_DIRECTORY);', True),
    ("internal/cli/a.cpp", 'int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);', True),
    ("internal/proc/proc.cpp", 'int fd = ::open("/dev/null", O_RDONLY);', True),
    ("internal/cli/a.cpp", 'auto j = nlohmann::json::parse(t, nullptr, false);', False),
    ("internal/cli/a.cpp", 'auto j = nlohmann::ordered_json::parse(t);', False),
    ("internal/cli/a.cpp", 'bool ok = nlohmann::json::accept(t);', False),
    ("internal/cli/a.cpp", 'std::string t = j.dump(2);', False),
    ("internal/jsonx/encode.cpp", 'std::string t = j.dump();', True),
    ("internal/cli/a_test.cpp", 'auto j = nlohmann::json::parse(t);', True),
    ("internal/cli/a.cpp", 'auto [j, err] = jsonx::Parse(t);', True),
]


class CheckReadersTest(unittest.TestCase):
    def test_rows(self):
        # One tree, a file per row ("a.cpp" rows numbered apart), one run.
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "internal"))
            os.makedirs(os.path.join(root, "cmd"))
            paths = []
            for i, (path, line, _) in enumerate(ROWS):
                if "/a." in path or "/a_" in path:
                    path = path.replace("/a", "/a%d" % i)
                paths.append(path)
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w") as f:
                    f.write("// a file\n" + line + "\n")
            r = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
            self.assertEqual(r.returncode, 1, r.stderr)
            for path, (_, line, passes) in zip(paths, ROWS):
                # A refusal names the file and the line.
                self.assertEqual(path + ":2:" not in r.stderr, passes, line + "\n" + r.stderr)
        # A tree with nothing refused passes.
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "internal/cli"))
            os.makedirs(os.path.join(root, "cmd"))
            with open(os.path.join(root, "internal/cli/a.cpp"), "w") as f:
                f.write(ROWS[0][1] + "\n")
            r = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
