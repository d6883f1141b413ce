#!/usr/bin/python3
"""A multicast DNS responder for tests, on 127.0.0.1 only.

Usage: mdns_responder.py SERVICES_JSON
SERVICES_JSON is a list of {"type", "name", "host", "port", "addresses": [...], "txt": {...}}.
Prints "ready" once every service is registered, then answers until its standard input closes.
"""
import json
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf


def main() -> None:
    services = json.loads(sys.argv[1])
    zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
    infos = []
    try:
        for s in services:
            info = ServiceInfo(
                s["type"],
                s["name"] + "." + s["type"],
                addresses=[socket.inet_aton(a) for a in s["addresses"]],
                port=s["port"],
                properties=s.get("txt", {}),
                server=s["host"],
            )
            zc.register_service(info)
            infos.append(info)
        print("ready", flush=True)
        sys.stdin.read()
    finally:
        for info in infos:
            zc.unregister_service(info)
        zc.close()


if __name__ == "__main__":
    main()
