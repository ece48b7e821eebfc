#!/usr/bin/env python3
# The agent rows' baseline: the same first duty done by a script (one heartbeat to the projects
# backend, then idling between passes), to compare start-up, idle memory and stop against.
import http.client
import json
import os
import time
import urllib.parse

url = urllib.parse.urlsplit(os.environ["PROJECTS_API_URL"])
connection = http.client.HTTPConnection(url.hostname, url.port, timeout=10)
body = json.dumps({"component": "portfolio-agent"})
connection.request("POST", "/api/v1/heartbeat", body,
                   {"Content-Type": "application/json", "X-API-Key": os.environ["AGENT_API_KEY"]})
connection.getresponse().read()
while True:
    time.sleep(1)
