#!/usr/bin/python3
"""A small historian for kesta-mqtt: subscribes to the gate topics below a
prefix and appends each value to a CSV file (timestamp, topic, value,
quality). Station statuses, /set, /result and the gateway's status are left
out. Needs paho-mqtt (Debian: python3-paho-mqtt).

    kesta_historian.py --broker 127.0.0.1 --port 1883 --prefix kesta/plant1 --csv plant1.csv

Runs until SIGTERM or Ctrl-C. A gate's retained value arrives at once after
the subscribe, then every change and heartbeat the gateway publishes.
"""
import argparse
import csv
import json
import signal
import sys

import paho.mqtt.client as mqtt

SKIPPED_ENDS = ("/set", "/result")


def gate_row(topic, payload):
    """The CSV row of a gate's message, or None for anything else."""
    if topic.endswith(SKIPPED_ENDS):
        return None
    try:
        value = json.loads(payload)
    except (ValueError, UnicodeDecodeError):
        return None
    if not isinstance(value, dict) or "quality" not in value or "value" not in value:
        return None
    shown = value["value"]
    if not isinstance(shown, str):
        shown = json.dumps(shown)
    return [value.get("ts", ""), topic, shown, value["quality"]]


def make_client(client_id):
    # paho 2 asks which callback signatures the program uses; paho 1 knows only these.
    if hasattr(mqtt, "CallbackAPIVersion"):
        return mqtt.Client(mqtt.CallbackAPIVersion.VERSION1, client_id=client_id)
    return mqtt.Client(client_id=client_id)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--broker", default="127.0.0.1", help="the broker's host")
    parser.add_argument("--port", type=int, default=1883)
    parser.add_argument("--prefix", required=True, help="the gateway's topic_prefix")
    parser.add_argument("--csv", required=True, help="the file values are appended to")
    parser.add_argument("--client-id", default="kesta-historian")
    args = parser.parse_args()

    out = open(args.csv, "a", newline="", encoding="utf-8")
    writer = csv.writer(out, lineterminator="\n")
    if out.tell() == 0:
        writer.writerow(["timestamp", "topic", "value", "quality"])
        out.flush()
    filt = args.prefix.rstrip("/") + "/#"

    def on_connect(client, userdata, flags, rc):
        if rc != 0:
            print(f"kesta-historian: the broker refused the connection ({rc})", file=sys.stderr, flush=True)
            return
        client.subscribe(filt, qos=1)

    def on_subscribe(client, userdata, mid, granted):
        print(f"kesta-historian: subscribed to {filt}", flush=True)

    def on_message(client, userdata, message):
        row = gate_row(message.topic, message.payload.decode("utf-8", "replace"))
        if row is not None:
            writer.writerow(row)
            out.flush()

    client = make_client(args.client_id)
    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.reconnect_delay_set(1, 30)
    signal.signal(signal.SIGTERM, lambda *_: client.disconnect())
    try:
        client.connect(args.broker, args.port, keepalive=30)
        client.loop_forever(retry_first_connection=True)
    except KeyboardInterrupt:
        client.disconnect()
    except OSError as e:
        print(f"kesta-historian: {args.broker}:{args.port}: {e}", file=sys.stderr)
        return 2
    finally:
        out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
