# A JetKVM's MQTT side for the tests, on paho: signs in with a will on PREFIX/status,
# subscribes to the four command topics, reports itself online, prints "ready" once all four
# subscriptions are acknowledged, then publishes "sessions N" lines read from standard input as
# PREFIX/sessions/state, printing "sent" after each.
# Usage: jetkvm_mqtt.py HOST PORT USER PASSWORD PREFIX
import json, sys, threading
import paho.mqtt.client as mqtt

host, port, user, password, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
topics = ["dc_power/set", "atx_power_short/set", "atx_power_long/set", "atx_reset/set"]
acked = threading.Event()
count = [0]

def on_connect(c, u, flags, rc):
    c.publish(prefix + "/status", "online", qos=1)
    for t in topics:
        c.subscribe(prefix + "/" + t, qos=1)

def on_subscribe(c, u, mid, granted):
    count[0] += 1
    if count[0] == len(topics):
        acked.set()

c = mqtt.Client(client_id="jetkvm-" + prefix, protocol=mqtt.MQTTv311)
c.username_pw_set(user, password)
c.will_set(prefix + "/status", "offline", qos=1)
c.on_connect = on_connect
c.on_subscribe = on_subscribe
c.connect(host, port, keepalive=30)
c.loop_start()
acked.wait(20)
print("ready", flush=True)
for line in sys.stdin:
    w = line.split()
    if len(w) == 2 and w[0] == "sessions":
        c.publish(prefix + "/sessions/state", json.dumps({"active_sessions": int(w[1])}), qos=1).wait_for_publish()
        print("sent", flush=True)
c.loop_stop()
