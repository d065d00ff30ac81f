"""The command table: exact bytes on each stream and the exit codes."""

import json

import pytest

USAGE = (
    b"plovrane: ring the owner's iPhone when an agent needs a human\n"
    b"\n"
    b'  plovrane request "<reason>" [--app APP] [--title TITLE] [--wait SECONDS]\n'
    b"      Ask the human to act on a window (sign-in, 2FA, consent, dialog).\n"
    b"      Prints the final request as JSON: status resolved | declined | cancelled, note, answer.\n"
    b"  plovrane mcp          MCP server (stdio) with request_human / wait_for_human / cancel_human_request\n"
    b"  plovrane hook claude  Claude Code hook (reads the event on stdin)\n"
    b"  plovrane permissions  Screen Recording / Accessibility as seen by a fresh process\n"
    b"  plovrane daemon       the background service (started by Plovrane.app)"
)
HOOK_USAGE = b"usage: plovrane hook claude   (reads a Claude Code hook event on stdin)\n"


def test_usage_text_is_exactly_630_bytes_in_nine_lines():
    assert len(USAGE) == 630
    assert USAGE.count(b"\n") == 8


@pytest.mark.parametrize("word", ["-h", "help", "--help"])
def test_help_words_print_usage_to_stdout(plovrane, word):
    r = plovrane(word, "ignored")
    assert (r.returncode, r.stdout, r.stderr) == (0, USAGE + b"\n", b"")


@pytest.mark.parametrize("args", [["Help"], ["HELP"], ["Daemon"], ["-help"], ["--help=1"], [""],
                                  ["permissions2"], ["hookclaude"]])
def test_unrecognised_words_exit_2_with_usage_on_stderr(plovrane, args):
    r = plovrane(*args)
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr == b"unknown command " + args[0].encode() + b"\n\n" + USAGE + b"\n"


@pytest.mark.parametrize("args", [["hook"], ["hook", "Claude"], ["hook", "codex"], ["hook", ""]])
def test_hook_without_claude_prints_its_usage_and_exits_0(plovrane, args):
    r = plovrane(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", HOOK_USAGE)
    assert len(HOOK_USAGE) == 72


def test_permissions_prints_one_json_line_in_key_order(plovrane):
    r = plovrane("permissions", "extra")
    assert r.returncode == 0 and r.stderr == b""
    assert r.stdout.endswith(b"\n") and r.stdout.count(b"\n") == 1
    obj = json.loads(r.stdout)
    assert list(obj) == ["screen_recording", "accessibility"]
    assert all(isinstance(v, bool) for v in obj.values())
    # Without a display nothing can be captured or posted.
    assert r.stdout == b'{"screen_recording":false,"accessibility":false}\n'
