"""A tiny agent that speaks the control protocol, for examples/control_protocol.py.

It answers each control request with its subtype and payload, writes one conversation line per
request, and reports each control response it gets. Standard library only.
"""

import json
import sys

for line in sys.stdin:
    message = json.loads(line)
    if message.get("type") == "control":
        answer = {"type": "control", "request_id": message["request_id"], "subtype": message["subtype"],
                  "data": {"ok": True, "you_sent": message["data"]}}
        print(json.dumps(answer), flush=True)
        print(json.dumps({"type": "assistant", "text": f"handled {message['subtype']}"}), flush=True)
    elif message.get("type") == "control_response":
        print(json.dumps({"type": "result", "text": f"got response {message['request_id']}"}), flush=True)
