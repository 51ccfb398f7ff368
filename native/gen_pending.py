"""Writes the placeholder bodies of the native functions that are declared but not built yet.

Each placeholder returns null, false or zero, which every caller already treats as "refused".
Run: python3 native/gen_pending.py native/include/nerixNode.h > native/node/pending.cpp
"""
import re
import sys

header = sys.argv[1]
text = open(header).read()
name = header.split("/")[-1]
print("// Functions declared but not built yet: each refuses with null, false or zero.")
print(f'#include "{name}"\n')
print('extern "C" {')
for m in re.finditer(r"NERIX_API\s+([^;]*?)\b(\w+)\s*\(([^;]*?)\);", text, re.S):
    ret, fn, args = m.group(1).strip(), m.group(2), " ".join(m.group(3).split())
    if ret == "void":
        body = "{}"
    elif ret == "bool":
        body = "{ return false; }"
    elif "*" in ret:
        body = "{ return nullptr; }"
    else:
        body = "{ return 0; }"
    print(f"NERIX_API {ret} {fn}({args}) {body}")
print("}")
