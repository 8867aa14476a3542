#!/usr/bin/env python3
"""Checks the source tree's floors: which folder's files may include which, that no two
folders include each other, directly or through others, and that only platform files
(*_linux.*, *_windows.*) include a system's own headers. Exits 1 naming each breach."""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")

# Each folder and the folders of ours its files may include (besides its own).
ALLOWED = {
    "base": set(),
    "channel": {"base"},
    "qr": {"base"},
    "wsock": {"base"},
    "mqtt": {"base"},
    "machine": {"base"},
    "relay/codes": set(),
    "relay/store": {"base", "channel"},
    "relay/machines": {"base", "channel", "machine", "relay/codes", "relay/store"},
    "relay/reach": {"base", "channel", "wsock", "relay/store"},
    "relay/install": {"base", "channel", "relay/store"},
    "relay/kvm": {"base", "channel", "wsock", "mqtt", "relay/codes", "relay/store",
                  "relay/reach"},
    "relay": {"base", "channel", "qr", "wsock", "mqtt", "machine", "relay/codes", "relay/store",
              "relay/machines", "relay/reach", "relay/install", "relay/kvm"},
    "cli": {"base", "channel", "qr", "wsock", "mqtt", "machine", "relay", "relay/codes",
            "relay/store", "relay/machines", "relay/reach", "relay/install", "relay/kvm"},
    ".": {"cli", "base"},  # main.cpp
}

include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
system_include = re.compile(
    r'^\s*#\s*include\s+<((?:unistd|fcntl|poll|spawn|pwd|grp|termios|dlfcn|ifaddrs|netdb|'
    r'pthread|windows|winsock2|ws2tcpip|iphlpapi|shlobj|aclapi|sddl)\.h|'
    r'(?:sys|arpa|netinet|net|linux)/[^>]+)>', re.M)
platform_file = re.compile(r'_(linux|windows)\.(h|cpp)$')


def folder_of(path):
    d = os.path.dirname(path)
    return d if d else "."


def main():
    breaches = []
    edges = {}
    for dirpath, _, files in os.walk(ROOT):
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, ROOT)
            src = folder_of(rel)
            if src not in ALLOWED:
                breaches.append(f"{rel}: folder {src} has no rule")
                continue
            with open(full, encoding="utf-8") as f:
                text = f.read()
            if not platform_file.search(name):
                for inc in system_include.findall(text):
                    breaches.append(f"{rel} includes <{inc}>, which only a platform file may")
            for inc in include.findall(text):
                if not os.path.exists(os.path.join(ROOT, inc)):
                    continue  # generated or a test's header
                dst = folder_of(inc)
                if dst == src:
                    continue
                edges.setdefault(src, set()).add(dst)
                if dst not in ALLOWED[src]:
                    breaches.append(f"{rel} includes {inc}: {src} may not include {dst}")
    # No circle among folders: a depth-first walk finds none.
    state = {}

    def walk(n, trail):
        state[n] = 1
        for m in sorted(edges.get(n, ())):
            if state.get(m) == 1:
                breaches.append("include circle: " + " -> ".join(trail + [n, m]))
            elif m not in state:
                walk(m, trail + [n])
        state[n] = 2

    for n in sorted(edges):
        if n not in state:
            walk(n, [])
    for b in breaches:
        print(b)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
