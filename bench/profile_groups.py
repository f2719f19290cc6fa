"""Groups a profile's costs by the part of the service they belong to.

  profile_groups.py perf REPORT_FILE REQUESTS   # perf report --stdio --no-children --sort dso,sym
  profile_groups.py callgrind OUT_FILE REQUESTS  # a callgrind dump: self cost per function

Prints each group's share, and its cost per request (samples for perf, instructions for
callgrind), then the heaviest symbols.
"""
import collections
import re
import sys

# First match wins: more specific patterns first.
GROUPS = [
    ("kernel", r"\[kernel|\[k\]"),
    ("allocator", r"operator new|operator delete|\bmalloc\b|\bfree\b|memalign|aligned_alloc|tcmalloc|tc_|libtcmalloc"),
    ("libc mem/str", r"memmove|memcpy|memset|memcmp|memchr|strlen|__mem|__str"),
    ("locks", r"pthread_mutex|futex|__lll"),
    ("parser", r"basic_parser|parse_field|RequestParser"),
    ("fields", r"platform::http::(Fields|Request|Response)::"),
    ("layers", r"layers::|Guard|RunLayers|DeadlineQueue|Statistics|Stats::"),
    ("binding", r"binding::|Binder|BindFields|json::ParseMembers|json::Parse|rapidjson|FormCheck"),
    ("request log", r"requestlog|Recorder|RecordOf|GetOS|GetBrowse|Describe|BsonWriter|mongodb::"),
    ("logic", r"logic::|handler::|types::|common::"),
    ("rendering", r"render::|proto_json|json::Append|AppendString|AppendInt|AppendFloat|ToJson"),
    ("protobuf", r"protobuf|_InternalParse|tncol::"),
    ("backend client", r"platform::rpc|H2Conn|nghttp2"),
    ("trace", r"trace::"),
    ("log", r"platform::log|spdlog|fmt::"),
    ("http server", r"platform::http"),
    ("asio", r"boost::asio|asio::"),
    ("beast", r"boost::beast"),
    ("std", r"std::"),
]


def group_of(name):
    for g, pat in GROUPS:
        if re.search(pat, name):
            return g
    return "other"


def perf_costs(path):
    costs = collections.Counter()
    for line in open(path, errors="replace"):
        m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+(\[.\])\s+(.*)", line)
        if not m:
            continue
        pct, dso, kind, sym = float(m.group(1)), m.group(2), m.group(3), m.group(4)
        name = sym if kind != "[k]" else "[kernel] " + sym
        if sym.startswith("0x"):
            name = dso + " " + sym  # no symbol: the library says where it is
        costs[name] += pct
    return costs


def callgrind_costs(path):
    names, costs = {}, collections.Counter()
    fn, skip = None, False

    def name_of(spec):
        m = re.match(r"\((\d+)\)(?:\s+(.*))?", spec)
        if not m:
            return spec
        if m.group(2):
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), spec)

    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        if line.startswith("fn="):
            fn = name_of(line[3:])
        elif line.startswith("cfn="):
            name_of(line[4:])
        elif line.startswith(("cfi=", "cfl=", "cob=")):
            pass
        elif line.startswith("calls="):
            skip = True
        elif line and (line[0].isdigit() or line[0] in "+-*") and fn is not None:
            parts = line.split()
            if len(parts) >= 2:
                if skip:
                    skip = False
                else:
                    costs[fn] += int(parts[1])
    return costs


def main():
    kind, path, requests = sys.argv[1], sys.argv[2], int(sys.argv[3])
    costs = perf_costs(path) if kind == "perf" else callgrind_costs(path)
    total = sum(costs.values()) or 1
    groups = collections.Counter()
    for name, c in costs.items():
        groups[group_of(name)] += c
    unit = "% of samples" if kind == "perf" else "instructions/request"
    print(f"  {'group':16s} {'share':>7s}" + ("" if kind == "perf" else f" {unit:>22s}"))
    for g, c in groups.most_common():
        share = 100 * c / total
        per = "" if kind == "perf" else f" {c / requests:22.0f}"
        print(f"  {g:16s} {share:6.1f}%{per}")
    print("  heaviest symbols:")
    for name, c in costs.most_common(12):
        print(f"    {100 * c / total:5.1f}%  {name[:110]}")


main()
