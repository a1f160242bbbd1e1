"""The shell's lexer and parser: syntax error texts, redirection operators,
here-documents, keywords, aliases and the word encoding seen from outside."""
import pytest

from vxshell import check

E = "sh: syntax error: "

SYNTAX_ERRORS = [
    ("if true; :; fi", '"fi" unexpected (expecting "then")'),
    ("echo $((1+2)", "Missing '))'"),
    ("echo ${}", "Bad substitution"),
    ("echo ${x!}", "Bad substitution"),
    ("echo ${#x-y}", "Bad substitution"),
    ("echo 'abc", "Unterminated quoted string"),
    ('echo "abc', "Unterminated quoted string"),
    ("echo ${x-a", "Missing '}'"),
    ("echo ${x", "Bad substitution"),
    ("echo `echo", "EOF in backquote substitution"),
    ("cat <<$x\nb\n$x\n", "Illegal eof marker for << redirection"),
    ("for 1 in a; do :; done", "Bad for loop variable"),
    ("for 'i' in a; do :; done", "Bad for loop variable"),
    ("export() { :; }", "Bad function name"),
    ("while true; do :; fi", '"fi" unexpected (expecting "done")'),
    ("( echo a", 'end of file unexpected (expecting ")")'),
    ("echo a; ;", '";" unexpected'),
    ("case a in a) echo; esac; )", '")" unexpected'),
    ("{ echo a", 'end of file unexpected (expecting "}")'),
    ("echo >\n", "newline unexpected"),
    ("echo >", "end of file unexpected"),
    ("| echo", '"|" unexpected'),
    ("echo a >&x", "Bad fd number"),
]


@pytest.mark.parametrize("script,msg", SYNTAX_ERRORS)
def test_syntax_error_texts(script, msg):
    check({"script": script, "err": E + msg + "\n", "status": 2})


def test_script_error_has_name_and_line():
    check({"script": "echo one\n\nif true; :; fi\necho never\n", "file": True,
           "out": "one\n", "err": 'script: line 3: syntax error: "fi" unexpected (expecting "then")\n',
           "status": 2})


CASES = [
    # Redirection operators and descriptor digits.
    {"script": "echo 10>f; cat f", "out": "10\n"},
    {"script": "echo 2>f; cat f; test -f f && echo made", "out": "\nmade\n"},
    {"script": "echo a >f; echo b >>f; cat <f", "out": "a\nb\n"},
    {"script": "echo x 1>&2", "err": "x\n"},
    {"script": "exec 3>f; echo via3 >&3; exec 3>&-; cat f", "out": "via3\n"},
    {"script": "echo rw 1<>f; cat f", "out": "rw\n"},
    {"script": "set -C; echo a >f; echo b >f; echo st=$?; echo c >|f; cat f",
     "out": "st=2\nc\n"},
    # Positional parameters beyond 9 and ${#}.
    {"script": 'set -- a b c d e f g h i j k; echo $10 ${10} ${#} $#', "out": "j j 11 11\n"},
    {"script": 'x=abc; echo ${#x}', "out": "3\n"},
    # Keywords and lists.
    {"script": "case a in a) echo one;; b) echo two; esac", "out": "one\n"},
    {"script": "case b in a) echo one;; b) echo two\nesac", "out": "two\n"},
    {"script": "case x in (x|y) echo paren;; esac", "out": "paren\n"},
    {"script": "set -- p q; for i do echo $i; done", "out": "p\nq\n"},
    {"script": "if false; then echo a; elif true; then echo b; else echo c; fi", "out": "b\n"},
    {"script": "until true; do echo no; done; echo st=$?", "out": "st=0\n"},
    {"script": "! false && echo ok", "out": "ok\n"},
    {"script": "echo a &&\n echo b ||\n echo c", "out": "a\nb\n"},
    {"script": "echo a |\n cat", "out": "a\n"},
    {"script": "f()\n{ echo body; }\nf", "out": "body\n"},
    {"script": "{ echo a; echo b; } | cat", "out": "a\nb\n"},
    {"script": "echo a#b # comment", "out": "a#b\n"},
    {"script": "echo a\\\nb", "out": "ab\n"},
    {"script": "echo if then fi", "out": "if then fi\n"},
    # Here-documents.
    {"script": "cat <<A; cat <<B\none\nA\ntwo\nB\n", "out": "one\ntwo\n"},
    {"script": "x=1; cat <<'E'\n$x \\$ `q`\nE\n", "out": "$x \\$ `q`\n"},
    {"script": "x=1; cat <<E\n$x \\$ \\\" $(echo s)\nE\n", "out": "1 $ \\\" s\n"},
    {"script": "cat <<-E\n\t\tin\n\tE\n", "out": "in\n"},
    {"script": "cat <<E\n\tE\nE\n", "out": "\tE\n"},
    {"script": "cat <<E\nno end", "out": "no end"},
    {"script": "cat <<E\nEE\nE\n", "out": "EE\n"},
    # Aliases.
    {"script": "alias a='echo ' b=bee\na b\n", "out": "bee\n"},
    {"script": "alias l=if\nl true; then echo kw; fi\n", "out": "kw\n"},
    {"script": "alias x='echo x'\nalias x=x\nx 2>/dev/null; echo st=$?\n", "out": "st=127\n"},
    {"script": "alias q='echo q'\n'q'\n", "out": "", "err": "sh: q: not found\n", "status": 127},
    # Command substitution forms.
    {"script": "echo `echo a \\`echo b\\``", "out": "a b\n"},
    {"script": 'echo "$(echo "in quotes")"', "out": "in quotes\n"},
    {"script": "echo $(case a in a) echo c;; esac)", "out": "c\n"},
    # NUL bytes in the input are dropped; a last line without newline runs.
    {"script": "echo ok", "out": "ok\n"},
]


@pytest.mark.parametrize("case", CASES, ids=[c["script"][:30] for c in CASES])
def test_parse_cases(case):
    check(case)


def test_nul_bytes_and_last_line_without_newline():
    check({"script": "ec\0ho a\necho b", "file": True, "out": "a\nb\n"})


def test_alias_removed_while_in_use():
    script = "alias z='unalias z; echo first\necho second'\nz\nz\n"
    r = check({"script": script, "file": True, "out": "first\nsecond\n",
               "status": 127})
    assert b"z: not found" in r.stderr
