#!/usr/bin/python3
"""An independent mDNS peer for the discovery tests, built on python3-zeroconf.

  zc_peer.py browse TYPE
      Prints one JSON line per event: {"event": "added", "name", "server", "port", "txt",
      "addresses"} once an instance resolves, {"event": "removed", "name"} when it goes away.
  zc_peer.py publish TYPE INSTANCE HOST ADDRESS PORT TXT...
      Publishes the instance with the TXT strings in the given order, prints "published", and
      withdraws it (goodbye) when standard input closes.
Runs until standard input closes.
"""

import json
import queue
import socket
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf


def emit(obj):
    print(json.dumps(obj), flush=True)


def txt_strings(raw):
    out, i = [], 0
    while i < len(raw):
        n = raw[i]
        out.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


def wait_stdin_closed():
    sys.stdin.read()


def browse(stype):
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    events = queue.Queue()

    def on_change(zeroconf, service_type, name, state_change):
        events.put((state_change, name))

    ServiceBrowser(zc, stype, handlers=[on_change])
    stop = threading.Event()
    threading.Thread(target=lambda: (wait_stdin_closed(), stop.set()), daemon=True).start()
    while not stop.is_set():
        try:
            change, name = events.get(timeout=0.2)
        except queue.Empty:
            continue
        if change is ServiceStateChange.Removed:
            emit({"event": "removed", "name": name})
            continue
        info = ServiceInfo(stype, name)
        if not info.request(zc, 5000):
            emit({"event": "unresolved", "name": name})
            continue
        emit({
            "event": "added",
            "name": name,
            "server": info.server,
            "port": info.port,
            "txt": txt_strings(info.text or b""),
            "addresses": info.parsed_addresses(),
        })
    zc.close()


def publish(stype, instance, host, address, port, txt):
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    # The raw TXT record keeps the strings in the order given.
    raw = b"".join(bytes([len(s.encode())]) + s.encode() for s in txt)
    info = ServiceInfo(stype, instance + "." + stype, addresses=[socket.inet_aton(address)],
                       port=port, properties=raw, server=host)
    zc.register_service(info)
    emit({"event": "published"})
    wait_stdin_closed()
    zc.unregister_service(info)
    zc.close()


def main():
    mode = sys.argv[1]
    if mode == "browse":
        browse(sys.argv[2])
    elif mode == "publish":
        publish(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]), sys.argv[7:])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
