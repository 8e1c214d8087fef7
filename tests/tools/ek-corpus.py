#!/usr/bin/env python3
"""Record every link the test suite runs, then replay them with another ek.

A change of shape must leave every output byte-identical.  This tool proves
it over the whole end-to-end suite:

  ek-corpus.py install BUILD CORPUS   put a recording wrapper in place of
                                      BUILD/bin/ek (the real one becomes
                                      ek.real); run the suite, then
  ek-corpus.py uninstall BUILD        put the real ek back.
  ek-corpus.py replay CORPUS EK       run each recorded link again with EK
                                      in a copy of its directory and compare
                                      status and every file it wrote.

The wrapper copies the link's working directory (small scratch directories
only) and any input named outside it under /tmp before the link runs, then
keeps the status and every file the link created or changed.  Standard
streams pass through untouched, so the tests see what they always see.
"""
import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

MAX_FILES = 400            # a directory with more files is not copied
MAX_BYTES = 64 << 20       # nor one holding more bytes than this


def snapshot(top):
    """{relative path: (size, mtime_ns)} of the regular files under top, or None if too big."""
    files = {}
    total = 0
    for root, dirs, names in os.walk(top):
        for n in names:
            p = os.path.join(root, n)
            try:
                st = os.lstat(p)
            except OSError:
                continue
            if not os.path.isfile(p) or os.path.islink(p):
                continue
            files[os.path.relpath(p, top)] = (st.st_size, st.st_mtime_ns)
            total += st.st_size
            if len(files) > MAX_FILES or total > MAX_BYTES:
                return None
    return files


def digest(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            h.update(block)
    return h.hexdigest()


def outside_inputs(argv, cwd):
    """Existing files under /tmp named by the arguments, outside the working directory."""
    found = []
    for a in argv[1:]:
        for cand in (a, a.split('=', 1)[-1]):
            if cand.startswith('/tmp/') and not cand.startswith(cwd + '/') and os.path.isfile(cand):
                found.append(cand)
    return sorted(set(found))


def output_name(argv):
    for i, a in enumerate(argv):
        if a == '-o' and i + 1 < len(argv):
            return argv[i + 1]
        if a.startswith('-o') and len(a) > 2:
            return a[2:]
        if a.startswith('--output='):
            return a[len('--output='):]
    return None


def record(corpus, real, argv):
    cwd = os.getcwd()
    before = snapshot(cwd)
    entry = None
    if before is not None:
        entry = os.path.join(corpus, '%d-%d' % (time.time_ns(), os.getpid()))
        os.makedirs(os.path.join(entry, 'pre'))
        for rel in before:
            dst = os.path.join(entry, 'pre', rel)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            try:
                shutil.copy2(os.path.join(cwd, rel), dst)
            except OSError:
                pass
        extra = outside_inputs(argv, cwd)
        for p in extra:
            dst = os.path.join(entry, 'tmp', p.lstrip('/'))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copy2(p, dst)
    status = subprocess.call(argv, executable=real)
    if entry is None:
        return status
    after = snapshot(cwd) or {}
    written = {}
    for rel, meta in after.items():
        if before.get(rel) != meta:
            written[rel] = digest(os.path.join(cwd, rel))
    out = output_name(argv)
    if out and os.path.isabs(out) and not out.startswith(cwd + '/') and os.path.isfile(out):
        written[out] = digest(out)
    meta = {'cwd': cwd, 'argv': argv, 'status': status, 'written': written, 'tmp': extra,
            'env': {k: v for k, v in os.environ.items() if k.startswith('EK') or k == 'COLLECT_NO_DEMANGLE'}}
    with open(os.path.join(entry, 'meta.json'), 'w') as f:
        json.dump(meta, f)
    return status


def replay(corpus, ek):
    # The links run again in the directories they first ran in, so two
    # replays of one corpus at once would trample each other: take turns.
    lock = open(os.path.join(corpus, '.replay-lock'), 'w')
    fcntl.flock(lock, fcntl.LOCK_EX)
    entries = sorted(e for e in os.listdir(corpus) if os.path.isfile(os.path.join(corpus, e, 'meta.json')))
    differing = 0
    for e in entries:
        base = os.path.join(corpus, e)
        with open(os.path.join(base, 'meta.json')) as f:
            meta = json.load(f)
        cwd = meta['cwd']
        # The link runs again where it ran first: paths written into maps and
        # dependency files stay the same.
        shutil.rmtree(cwd, ignore_errors=True)
        shutil.copytree(os.path.join(base, 'pre'), cwd)
        for p in meta['tmp']:
            os.makedirs(os.path.dirname(p), exist_ok=True)
            shutil.copy2(os.path.join(base, 'tmp', p.lstrip('/')), p)
        env = dict(os.environ)
        env.update(meta['env'])
        status = subprocess.call(meta['argv'], executable=ek, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        problems = []
        if status != meta['status']:
            problems.append('status %d, was %d' % (status, meta['status']))
        for rel, want in meta['written'].items():
            p = rel if os.path.isabs(rel) else os.path.join(cwd, rel)
            if not os.path.isfile(p):
                problems.append('%s not written' % rel)
            elif digest(p) != want:
                problems.append('%s differs' % rel)
        if problems:
            differing += 1
            print('%s: %s\n  %s' % (e, ' '.join(meta['argv'][1:])[:400], '\n  '.join(problems)))
    print('%d links replayed, %d differ' % (len(entries), differing))
    return 1 if differing or not entries else 0


def install(build, corpus):
    binary = os.path.join(build, 'bin', 'ek')
    real = binary + '.real'
    if not os.path.exists(real):
        os.replace(binary, real)
    os.makedirs(corpus, exist_ok=True)
    with open(binary, 'w') as f:
        f.write('#!/bin/sh\nexec /usr/bin/python3 %s record %s %s "$0" "$@"\n' %
                (os.path.abspath(__file__), os.path.abspath(corpus), os.path.abspath(real)))
    os.chmod(binary, 0o755)
    return 0


def uninstall(build):
    binary = os.path.join(build, 'bin', 'ek')
    real = binary + '.real'
    if os.path.exists(real):
        os.replace(real, binary)
    return 0


def main(args):
    if len(args) >= 4 and args[0] == 'record':
        return record(args[1], args[2], args[3:])
    if len(args) == 3 and args[0] == 'replay':
        return replay(args[1], os.path.abspath(args[2]))
    if len(args) == 3 and args[0] == 'install':
        return install(args[1], args[2])
    if len(args) == 2 and args[0] == 'uninstall':
        return uninstall(args[1])
    sys.stderr.write(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
