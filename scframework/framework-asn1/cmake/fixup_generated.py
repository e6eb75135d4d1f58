#!/usr/bin/env python3
"""Post-generation fixes for C++ written by esnacc 1.8.1.

Usage: fixup_generated.py <header> <source> [--handwritten-decoder Type ...]

Every fix looks for the exact text esnacc writes; when a pattern is not found
the script stops with an error, so that a changed compiler cannot slip through.
"""
import re
import sys


def fail(msg):
    sys.stderr.write("fixup_generated.py: error: %s\n" % msg)
    sys.exit(1)


def sub_once(pattern, repl, text, what, flags=0):
    new, n = re.subn(pattern, repl, text, count=1, flags=flags)
    if n != 1:
        fail("pattern not found: %s" % what)
    return new


def function_span(src, signature_re, what):
    """Start and end offsets of a generated function definition."""
    m = re.search(signature_re, src, flags=re.M)
    if not m:
        fail("function not found: %s" % what)
    start = m.start()
    # esnacc closes every function with "}" at the start of a line.
    end = src.find("\n}", m.end())
    if end < 0:
        fail("end of function not found: %s" % what)
    end = src.find("\n", end + 2)
    return start, (len(src) if end < 0 else end)


def fix_header(hdr):
    # The using-directive goes inside the module namespace, so that it does not
    # reach every file that includes a generated header; the run-time fixes are
    # declared before it (they live in namespace scframework and win lookup).
    hdr = sub_once(r'#include "asn-listset\.h"\n',
                   '#include "asn-listset.h"\n'
                   '#include "scframework/framework-asn1/runtime/asnfixes.h"\n',
                   hdr, "include of asn-listset.h")
    # Headers of imported modules are included by name, not by the path of the
    # directory esnacc wrote into.
    hdr = re.sub(r'#include "/[^"]*/([\w.-]+\.h)"', r'#include "\1"', hdr)
    hdr = sub_once(r'using namespace SNACC;\n(namespace [\w:]+ \{\n)',
                   r'\1using namespace SNACC;\n', hdr, "using namespace SNACC")
    # An empty CHOICE gets a number of its own, outside the alternatives.
    choices = []
    # Nested string classes of the alternatives may stand before the enum.
    for m in re.finditer(r'class\s+(\w+): public AsnType\n\{\npublic:\n'
                         r'((?:(?!: public AsnType\n).)*?)  enum ChoiceIdEnum\n  \{\n(.*?)\n  \};',
                         hdr, flags=re.S):
        ids = re.findall(r'(\w+Cid) = (\d+)', m.group(3))
        if not ids:
            fail("no alternatives in CHOICE %s" % m.group(1))
        choices.append((m.group(1), [i for i, _ in ids]))
    for name, ids in choices:
        hdr = sub_once(r'(class\s+%s: public AsnType\n\{\npublic:\n.*?  enum ChoiceIdEnum\n  \{\n.*?%s = \d+)\n'
                       % (name, ids[-1]),
                       r'\1,\n     noChoiceCid_ = %d\n' % len(ids), hdr,
                       "enum of CHOICE %s" % name, flags=re.S)
    return hdr, choices


OPERATOR_NAMES = ("and", "or", "not", "xor", "bitand", "bitor", "compl")


def rename_operator_names(text, names):
    """Components named like C++ alternative operator tokens get a trailing "_"
    outside string literals (the printed labels keep the ASN.1 name)."""
    if not names:
        return text
    word = re.compile(r'\b(%s)\b' % "|".join(names))
    parts = re.split(r'("(?:\\.|[^"\\\n])*")', text)
    for i in range(0, len(parts), 2):
        parts[i] = word.sub(r'\1_', parts[i])
    return "".join(parts)


def alt_name(cid):
    name = cid[:-3]
    return name + "_" if name in OPERATOR_NAMES else name


def fix_choice(src, name, ids):
    first = alt_name(ids[0])
    # Init: no alternative chosen (esnacc picks the first one with a null pointer).
    s, e = function_span(src, r'^void %s::Init\(void\)' % name, "%s::Init" % name)
    body = sub_once(r'choiceId = %s;' % ids[0], 'choiceId = noChoiceCid_;',
                    src[s:e], "%s::Init choiceId" % name)
    src = src[:s] + body + src[e:]
    # checkConstraints: only the chosen alternative (esnacc visits every pointer of the union).
    s, e = function_span(src, r'^int %s::checkConstraints\(ConstraintFailList\* pConstraintFails\) const' % name,
                         "%s::checkConstraints" % name)
    cases = "".join("\tcase %s:\n\t\tif (%s != NULL)\n\t\t\t%s->checkConstraints(pConstraintFails);\n\t\tbreak;\n"
                    % (cid, alt_name(cid), alt_name(cid)) for cid in ids)
    new = ("int %s::checkConstraints(ConstraintFailList* pConstraintFails) const\n{\n"
           "\tswitch (choiceId)\n\t{\n%s\tdefault:\n\t\tbreak;\n\t}\n\treturn 0;\n}" % (name, cases))
    src = src[:s] + new + src[e:]
    # BEncContent: a chosen alternative without a value is empty as well.
    s, e = function_span(src, r'^%s::BEncContent \(AsnBuf &_b\) const' % name, "%s::BEncContent" % name)
    body = sub_once(r'switch \(choiceId\)',
                    'switch (%s == NULL ? noChoiceCid_ : choiceId)' % first,
                    src[s:e], "%s::BEncContent switch" % name)
    if 'throw EXCEPT("Choice is empty", ENCODE_ERROR);' not in body:
        fail("%s::BEncContent has no empty-choice error" % name)
    src = src[:s] + body + src[e:]
    return src


def fix_set(src, name):
    s, e = function_span(src, r'^void %s::BDecContent \(const AsnBuf &_b' % name, "%s::BDecContent" % name)
    body = src[s:e]
    # Each mandatory component counts once: a bit per component.
    count = [0]

    def mark(_m):
        bit = count[0]
        count[0] += 1
        return "mandatoryElmtsDecoded |= (1u << %d);" % bit
    body = re.sub(r'mandatoryElmtsDecoded\+\+;', mark, body)
    n = count[0]
    if n > 31:
        fail("SET %s has too many mandatory components" % name)
    if n:
        body = sub_once(r'if \(mandatoryElmtsDecoded < %d\)' % n,
                        'if (mandatoryElmtsDecoded != 0x%xu)' % ((1 << n) - 1),
                        body, "%s mandatory check" % name)
    # A repeated optional component replaces the earlier one instead of leaking it.
    body = re.sub(r'^(\s*)(\w+) = new (\w+);', r'\1delete \2;\n\1\2 = new \3;', body, flags=re.M)
    return src[:s] + body + src[e:]


def drop_unbounded_size_queries(hdr, src):
    """A nested string class whose size query answers "no bounds" keeps the run
    time's query instead of overriding it."""
    pattern = (r'\nconst SizeConstraint\*  \n((?:\w+::)*(\w+))::SizeConstraints\(int &sizeList\)const\n'
               r'\{\n\tsizeList = 0;\n\treturn NULL;\n\}\n')
    for m in list(re.finditer(pattern, src)):
        last = m.group(2)
        hdr = sub_once(r'(class  %s: public \w+  \{\n     public:\n        %s\(\):\w+\(\)\{ \}\n)'
                       r'\n\t\tconst SizeConstraint\* SizeConstraints\(int &sizeList\)const;\n' % (last, last),
                       r'\1', hdr, "size query of %s" % m.group(1))
    src = re.sub(pattern, '\n', src)
    return hdr, src


def add_depth_guards(src):
    """Every decoder counts its nesting and bounds its content by what the
    enclosing element holds."""
    defs = len(re.findall(r'^void \w+::BDecContent \(const AsnBuf &_b, AsnTag[^,]*, AsnLen elmtLen0,',
                          src, flags=re.M))
    if defs != len(re.findall(r'^void \w+::BDecContent \(const AsnBuf &_b', src, flags=re.M)):
        fail("decoder without elmtLen0")
    src, n = re.subn(r'^(\s*FUNC\("\s*\w+::BDecContent(?:\(\))?"\);)\n',
                     r'\1\n  scframework::Asn1DepthGuard asn1DepthGuard_(_func, _b, elmtLen0);\n', src, flags=re.M)
    if n != defs:
        fail("depth guard placed in %d of %d decoders" % (n, defs))
    return src


def drop_decoder(src, name):
    s, e = function_span(src, r'^void %s::BDecContent \(const AsnBuf &_b' % name, "%s::BDecContent" % name)
    return src[:s] + "#if 0 // %s::BDecContent is hand-written\n" % name + src[s:e] + "\n#endif\n" + src[e:]


def main(argv):
    if len(argv) < 3:
        fail("usage: fixup_generated.py <header> <source> [--handwritten-decoder Type ...]")
    hpath, cpath = argv[1], argv[2]
    handwritten = []
    rest = argv[3:]
    while rest:
        if rest[0] != "--handwritten-decoder" or len(rest) < 2:
            fail("bad argument %s" % rest[0])
        handwritten.append(rest[1])
        rest = rest[2:]
    with open(hpath) as f:
        hdr = f.read()
    with open(cpath) as f:
        src = f.read()
    if "asnfixes.h" in hdr:
        fail("%s is already fixed" % hpath)
    operators = sorted(set(re.findall(r'\*\s*(%s);' % "|".join(OPERATOR_NAMES), hdr)))
    hdr = rename_operator_names(hdr, operators)
    src = rename_operator_names(src, operators)
    hdr, choices = fix_header(hdr)
    for name, ids in choices:
        src = fix_choice(src, name, ids)
    for m in re.finditer(r'^void (\w+)::BDecContent \(const AsnBuf &_b.*?\n\}', src, flags=re.M | re.S):
        pass
    set_names = re.findall(r'^void (\w+)::BDecContent \(const AsnBuf &_b[^\n]*\n\{\n\s*FUNC\("\w+::BDecContent"\);\n'
                           r'(?:.*\n){1,6}?\s*AsnLen setBytesDecoded = 0;', src, flags=re.M)
    for name in set_names:
        src = fix_set(src, name)
    hdr, src = drop_unbounded_size_queries(hdr, src)
    src = add_depth_guards(src)
    for name in handwritten:
        src = drop_decoder(src, name)
    with open(hpath, "w") as f:
        f.write(hdr)
    with open(cpath, "w") as f:
        f.write(src)


if __name__ == "__main__":
    main(sys.argv)
