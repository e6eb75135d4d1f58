#!/usr/bin/env python3
"""Every program's link line read as if each archive on it were linked whole.

A reference of any archive member that nothing on the line defines is a library that the program,
or a group it links, does not declare. Which members a link pulls depends on the order of the
archives' members and on the weak copies of inline functions that each member carries, and both
change with the build's options (unity batches or one object per source), so such a reference
breaks the link of one configuration while another links.

    linkclosure.py <ninja build folder> <C++ compiler>
"""
import os
import re
import subprocess
import sys

LIBRARY_DIRS = ['/usr/lib/x86_64-linux-gnu', '/lib/x86_64-linux-gnu', '/usr/lib', '/lib']
# What the compiler driver links into every program.
DRIVER_LIBRARIES = ['libstdc++.so.6', 'libm.so.6', 'libc.so.6', 'libgcc_s.so.1', 'ld-linux-x86-64.so.2',
                    'libc_nonshared.a']
# What the linker and the start files define, and the runtimes that sanitizer, fuzzer and
# coverage builds link.
LINKER_DEFINED = {'_GLOBAL_OFFSET_TABLE_', '__dso_handle', '_DYNAMIC', '__ehdr_start', '__executable_start',
                  '_edata', '_end', '__bss_start', '__TMC_END__'}
RUNTIME_PREFIXES = ('__start_', '__stop_', '__asan', '__ubsan', '__tsan', '__lsan', '__msan', '__sanitizer',
                    '__sancov', '__llvm_profile', '__llvm_prf')

_symbols = {}


def symbols(path):
    """(defined, undefined) names of an object, an archive (all members) or a shared library."""
    if path not in _symbols:
        shared = '.so' in os.path.basename(path)
        out = subprocess.run(['nm', '-P', '--no-sort'] + (['-D'] if shared else []) + [path],
                             capture_output=True, text=True).stdout
        defined, undefined = set(), set()
        for line in out.splitlines():
            parts = line.split()
            if len(parts) < 2 or line.endswith(':'):
                continue
            name, kind = parts[0].split('@')[0], parts[1]
            if kind == 'U':
                undefined.add(name)
            elif kind not in ('w', 'v'):
                defined.add(name)
        _symbols[path] = (defined, undefined)
    return _symbols[path]


def system_library(name):
    for folder in LIBRARY_DIRS:
        for suffix in ('.so', '.a'):
            path = os.path.join(folder, 'lib' + name + suffix)
            if os.path.exists(path):
                return path
    return None


def driver_libraries(compiler):
    found = [subprocess.run([compiler, '-print-libgcc-file-name'], capture_output=True, text=True).stdout.strip()]
    for name in DRIVER_LIBRARIES:
        found += [os.path.join(d, name) for d in LIBRARY_DIRS if os.path.exists(os.path.join(d, name))][:1]
    return [path for path in found if path]


def main():
    build, compiler = sys.argv[1], sys.argv[2]
    text = open(os.path.join(build, 'build.ninja')).read().replace('$\n', '')
    implicit = driver_libraries(compiler)
    checked, failed = 0, 0
    for link in re.finditer(r'^build ([^:]+): CXX_EXECUTABLE_LINKER\S* (.*)\n((?:  .*\n)*)', text, re.M):
        program = link.group(1).split()[0]
        inputs = link.group(2).split(' | ')[0].split(' || ')[0].split()
        libraries = re.search(r'^  LINK_LIBRARIES = (.*)$', link.group(3), re.M)
        files, own = [], []
        for item in inputs + (libraries.group(1).split() if libraries else []):
            if item.startswith('-l'):
                path = system_library(item[2:])
                files += [path] if path else []
            elif not item.startswith('-'):
                path = item if os.path.isabs(item) else os.path.join(build, item)
                files.append(path)
                if not os.path.isabs(item):
                    own.append(path)
        if not os.path.exists(os.path.join(build, program)) or not all(os.path.exists(f) for f in files):
            continue  # not built
        checked += 1
        defined, wanted = set(), {}
        for path in files + implicit:
            names, references = symbols(path)
            defined |= names
            if path in own:
                for name in references:
                    wanted.setdefault(name, path)
        missing = sorted(name for name in wanted if name not in defined and name not in LINKER_DEFINED
                         and not name.startswith(RUNTIME_PREFIXES))
        if missing:
            failed += 1
            shown = subprocess.run(['c++filt'], input='\n'.join(missing[:3]), capture_output=True,
                                   text=True).stdout.split('\n')
            print(f'{program}: {len(missing)} names that no library of its link defines, e.g.')
            for name, readable in zip(missing[:3], shown):
                print(f'    {readable} (used in {os.path.relpath(wanted[name], build)})')
    print(f'{checked} programs checked, {failed} with names no library of their link defines')
    return 1 if failed or checked == 0 else 0


if __name__ == '__main__':
    sys.exit(main())
