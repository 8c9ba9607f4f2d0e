"""The services of the test's internet (netlab.Internet): the signaling
service (korvexa-signal) and a TURN server (Debian's coturn, `turnserver`)
on the service host, the TURN server giving time-limited credentials made
from a secret it shares with the signaling service."""

import os
import secrets
import shutil
import subprocess

from webdriver import wait_for

SIGNAL_PORT = 8080
TURN_PORT = 3478


def _listening(internet, proto, port):
    out = subprocess.run(["ip", "netns", "exec", internet.services, "ss", "-Hln" + proto],
                         capture_output=True, text=True).stdout
    return f"{internet.host}:{port} " in out


def start(internet, signal_binary, folder):
    """Starts both services with their files in `folder`; the signaling
    address the devices are to use."""
    if shutil.which("turnserver") is None:
        raise AssertionError("turnserver is missing (apt-get install coturn)")
    os.makedirs(folder, exist_ok=True)
    secret = secrets.token_hex(16)
    secret_file = os.path.join(folder, "turn-secret")
    with open(os.open(secret_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(secret + "\n")
    conf = os.path.join(folder, "turnserver.conf")
    with open(os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write("\n".join([
            f"listening-ip={internet.host}", f"relay-ip={internet.host}",
            f"listening-port={TURN_PORT}", "min-port=50000", "max-port=50999",
            "no-multicast-peers", "fingerprint", "realm=korvexa.test",
            "use-auth-secret", f"static-auth-secret={secret}",
            f"userdb={os.path.join(folder, 'turndb')}",
            f"pidfile={os.path.join(folder, 'turnserver.pid')}",
            f"log-file={os.path.join(folder, 'turnserver.log')}",
            "simple-log", "no-stdout-log", "no-tls", "no-dtls", "no-tcp", "no-tcp-relay",
            "no-cli", "no-rfc5780", "no-stun-backward-compatibility", ""]))
    turn = internet.spawn(["turnserver", "-c", conf], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    log = open(os.path.join(folder, "signal.log"), "w")
    signal = internet.spawn(
        [signal_binary, "--listen", f"{internet.host}:{SIGNAL_PORT}",
         "--stun", f"stun:{internet.host}:{TURN_PORT}",
         "--turn-url", f"turn:{internet.host}:{TURN_PORT}", "--turn-secret-file", secret_file],
        stdout=log, stderr=subprocess.STDOUT)
    log.close()
    for process, proto, port, what in ((turn, "u", TURN_PORT, "the TURN server"),
                                       (signal, "t", SIGNAL_PORT, "the signaling service")):
        wait_for(lambda: process.poll() is not None or _listening(internet, proto, port), 20, what)
        assert process.poll() is None, f"{what} ended at start (see {folder})"
    return f"ws://{internet.host}:{SIGNAL_PORT}/ws"
