"""The command line as a user meets it: version, help, dispatch errors, run flags,
and the devices and settings commands."""

import os
import unicodedata

import harness

USAGE_ROWS = [
    # (English command, Chinese command, English description, Chinese description)
    ("ferrovane run [--name NAME] [--port PORT]", None,
     "start the sync helper (mTLS, paired devices only)", "启动同步守护进程(mTLS,仅连已配对设备)"),
    ("ferrovane run --kvm [--kvm-side left]", None,
     "enable cross-screen keyboard/mouse (auto-discovers peers)", "守护进程内启用跨屏键鼠(自动发现对端,免手动 IP)"),
    ("ferrovane pair show", None,
     "show PIN and wait for the other device to pair", "出码:显示 PIN 等待对端配对"),
    ("ferrovane pair connect <peer IP>", "ferrovane pair connect <对端IP>",
     "connect to the other device and enter the PIN", "输码:连接对端并输入 PIN 完成配对"),
    ("ferrovane devices", None, "list paired devices", "列出已配对设备"),
    ("ferrovane kvm target", None,
     "keyboard/mouse target (Linux): listen and inject", "跨屏键鼠:被控端(Linux),监听并注入"),
    ("ferrovane kvm controller <peer IP>", "ferrovane kvm controller <对端IP>",
     "keyboard/mouse controller (Mac): hit screen edge to hand off", "跨屏键鼠:主控端(Mac),移到屏幕边缘切换控制"),
    ("ferrovane settings", None, "open settings page in browser", "在浏览器打开设置页"),
    ("ferrovane version", None, "print version", "打印版本"),
    ("ferrovane help", None, "show help", "显示帮助"),
]


def display_width(s):
    return sum(2 if unicodedata.east_asian_width(c) in ("W", "F") else 1 for c in s)


def expected_usage(lang):
    if lang == "en":
        lines = ["ferrovane — cross-platform clipboard sharing", "", "Usage:"]
    else:
        lines = ["ferrovane — 跨平台剪贴板共享", "", "用法:"]
    for en_cmd, zh_cmd, en_desc, zh_desc in USAGE_ROWS:
        cmd = en_cmd if lang == "en" or zh_cmd is None else zh_cmd
        desc = en_desc if lang == "en" else zh_desc
        lines.append("  " + cmd + " " * (44 - display_width(cmd)) + desc)
    return "\n".join(lines) + "\n"


def lang_env(**kw):
    # Start from no language variables at all, then set the ones given.
    e = {"LANG": None, "LC_ALL": None, "LC_MESSAGES": None, "FERROVANE_LANG": None}
    e.update(kw)
    return e


class DispatchTest(harness.SystemTestCase):
    def setUp(self):
        self.dev = self.make_harness().add_device("cli")

    def test_version_prints_exactly_one_line_to_stdout(self):
        for arg in ("version", "--version", "-v"):
            with self.subTest(arg=arg):
                r = self.dev.run([arg])
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"ferrovane 0.8.1\n")
                self.assertEqual(r.stderr, b"")

    def test_help_in_both_languages(self):
        # The usage block goes to standard error; the description column starts at
        # display column 46 (two blanks and a 44-column field, CJK counting 2).
        cases = [
            ("help", lang_env(LANG="en_US.UTF-8"), "en"),
            ("--help", lang_env(LANG="zh_CN.UTF-8"), "zh"),
            ("-h", lang_env(), "en"),
            ("help", lang_env(FERROVANE_LANG="zh", LANG="en_US.UTF-8"), "zh"),
            ("help", lang_env(FERROVANE_LANG="de", LANG="zh_CN.UTF-8"), "zh"),
            ("help", lang_env(LC_ALL="C", LANG="zh_CN.UTF-8"), "zh"),
            ("help", lang_env(LC_MESSAGES="zh_TW", LANG="en_US.UTF-8"), "zh"),
        ]
        for arg, env, lang in cases:
            with self.subTest(arg=arg, env={k: v for k, v in env.items() if v}):
                r = self.dev.run([arg], env=env)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr.decode(), expected_usage(lang))

    def test_unknown_command_is_case_sensitive(self):
        for arg in ("RUN", "Help", "--Version", "frobnicate"):
            with self.subTest(arg=arg):
                r = self.dev.run([arg])
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr.decode(), "Unknown command: %s\n\n" % arg + expected_usage("en"))
        self.assertFalse(os.path.exists(self.dev.config_dir), "an unknown command must not create state")

    def test_unknown_command_in_chinese(self):
        r = self.dev.run(["RUN"], env=lang_env(LANG="zh_CN.UTF-8"))
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.decode(), "未知命令: RUN\n\n" + expected_usage("zh"))

    def test_run_flag_listing_and_parse_error(self):
        r = self.dev.run(["run", "-h"])
        self.assertEqual(r.returncode, 0)
        listing = (r.stdout + r.stderr).decode()
        for flag, help_text in [
            ("name", "本机展示名(覆盖配置)"),
            ("port", "监听端口(覆盖配置)"),
            ("no-ui", "不启动 localhost 设置页"),
            ("no-tray", "不显示托盘/菜单栏(无头模式)"),
            ("tray", "强制显示托盘(Linux 默认关闭,因 GNOME 托盘不稳定)"),
            ("kvm", "启用跨屏键鼠(自动发现已配对对端;macOS 需辅助功能)"),
            ("kvm-side", "通往对端的本机边: left|right|top|bottom(覆盖配置)"),
        ]:
            self.assertRegex(listing, r"(?m)^\s*--?%s\b" % flag)
            self.assertIn(help_text, listing)

        for args in (["run", "--port", "abc"], ["run", "--port=abc"], ["run", "--bogus"]):
            with self.subTest(args=args):
                r = self.dev.run(args)
                self.assertEqual(r.returncode, 2)
                out = (r.stdout + r.stderr).decode()
                self.assertIn("监听端口(覆盖配置)", out, "a parse error prints the flag listing")
        self.assertFalse(os.path.exists(self.dev.config_dir), "a flag error must not create state")


class DevicesTest(harness.SystemTestCase):
    def test_no_devices(self):
        dev = self.make_harness().add_device("d")
        r = dev.run(["devices"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"(no paired devices)\n")
        r = dev.run(["devices"], env={"LANG": "zh_CN.UTF-8"})
        self.assertEqual(r.stdout.decode(), "(暂无已配对设备)\n")

    def test_lists_trusted_devices_padded_by_characters(self):
        dev = self.make_harness().add_device("d")
        # One name with a non-ASCII letter (padded to 20 characters, not 20 bytes) and one
        # longer than the field (printed whole).
        devices = [
            {"device_id": "0123456789abcdef", "name": "Büro-Rechner", "platform": "linux",
             "fingerprint": "0123456789abcdef" + "0" * 47 + "1", "paired_at": 1767225600},
            {"device_id": "fedcba9876543210", "name": "an-unusually-long-device-name", "platform": "macos",
             "fingerprint": "fedcba9876543210" + "e" * 48, "paired_at": 1767225601},
        ]
        dev.write_trust(devices)
        before = harness.snapshot_dir(dev.config_dir)
        r = dev.run(["devices"])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().split("\n")
        self.assertEqual(lines[0], "Paired devices (2):")
        self.assertEqual(lines[-1], "", "output ends with a line end")
        self.assertCountEqual(lines[1:-1], [
            "  - Büro-Rechner         0123456789abcdef [linux] fp=0123456789ab…",
            "  - an-unusually-long-device-name fedcba9876543210 [macos] fp=fedcba987654…",
        ])
        after = harness.snapshot_dir(dev.config_dir)
        self.assertEqual(before["trust.json"], after["trust.json"], "listing must not rewrite trust.json")

        r = dev.run(["devices"], env={"LANG": "zh_CN.UTF-8"})
        self.assertTrue(r.stdout.decode().startswith("已配对设备(2):\n"), r.stdout)


class SettingsTest(harness.SystemTestCase):
    def setUp(self):
        self.dev = self.make_harness().add_device("s")
        # A stub xdg-open that records its arguments, one per line.
        self.bin = os.path.join(self.dev.root, "bin")
        os.makedirs(self.bin)
        self.record = os.path.join(self.dev.root, "xdg-open.args")
        stub = os.path.join(self.bin, "xdg-open")
        with open(stub, "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a"; done > %s.tmp\nmv %s.tmp %s\n'
                    % (self.record, self.record, self.record))
        os.chmod(stub, 0o755)

    def test_without_ui_url(self):
        r = self.dev.run(["settings"], env={"PATH": self.bin + ":/usr/bin:/bin"})
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr.decode(),
                         harness.LOG_LINE.pattern + r"Settings URL not found\. Is the helper running\? \(ferrovane run\)\n$")
        self.assertFalse(os.path.exists(self.record), "xdg-open must not be started")

    def test_opens_trimmed_url(self):
        url = "http://127.0.0.1:47113/?token=0f1e2d3c4b5a6978"
        os.makedirs(self.dev.config_dir, mode=0o700)
        with open(self.dev.path("ui-url"), "w") as f:
            f.write("  " + url + "\n")
        r = self.dev.run(["settings", "ignored-extra-word"], env={"PATH": self.bin + ":/usr/bin:/bin"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), "Settings: %s\n" % url)
        harness.wait_for(lambda: os.path.exists(self.record), 10, what="xdg-open to be called")
        with open(self.record) as f:
            self.assertEqual(f.read(), url + "\n", "xdg-open gets the trimmed URL as its only argument")

    def test_without_xdg_open(self):
        os.makedirs(self.dev.config_dir, mode=0o700)
        with open(self.dev.path("ui-url"), "w") as f:
            f.write("http://127.0.0.1:1/?token=x")
        empty = os.path.join(self.dev.root, "empty-bin")
        os.makedirs(empty)
        r = self.dev.run(["settings"], env={"PATH": empty})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(),
                         "Settings: http://127.0.0.1:1/?token=x\nPlease open the URL above in your browser manually.\n")


if __name__ == "__main__":
    harness.main()
