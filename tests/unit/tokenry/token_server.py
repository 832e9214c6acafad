"""A token server for tokenry's end-to-end tests, run by Debian's python3.

token_server.py DIR PUBLIC_KEY LIFETIME...

Makes a self-signed certificate for 127.0.0.1 (DIR/cert.pem) and an
unrelated one (DIR/other-ca.pem), serves HTTPS on a free loopback port and
prints "port N" once it listens. POST /v3/token takes a device-signed JWT
(application/jwt), which it verifies itself against the device's public key
as tokenry wrote it (PUBLIC_KEY, read at each request): the key id must be
the key's JWK thumbprint, the signature ES256 over r||s, the claims those of
a version 3 exchange for this host. Exchange N is answered with the token
"server-token-N" ending LIFETIME[N] seconds from now (the last one repeats).
Every request is recorded in DIR/exchanges, one line each:
"ok N cache=VALUE" or "rejected REASON".

For the URL session's own tests, GET /large answers 128 KiB, GET /moved
redirects to /large, and GET /stall never answers.
"""

import base64
import datetime
import hashlib
import http.server
import json
import ssl
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.x509.oid import NameOID
import ipaddress

AUDIENCE = "127.0.0.1"


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def self_signed(directory, name):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.utcnow()
    cert = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
        .sign(key, hashes.SHA256())
    )
    cert_path = f"{directory}/{name}.pem"
    key_path = f"{directory}/{name}.key"
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


def thumbprint(public_key):
    numbers = public_key.public_numbers()
    members = {"crv": "P-256", "kty": "EC", "x": b64url(numbers.x.to_bytes(32, "big")),
               "y": b64url(numbers.y.to_bytes(32, "big"))}
    text = json.dumps(members, separators=(",", ":"), sort_keys=True)
    return b64url(hashlib.sha256(text.encode()).digest())


def verify(token, public_key_path):
    """The reason the token is refused, or None."""
    with open(public_key_path, "rb") as f:
        public_key = serialization.load_pem_public_key(f.read())
    parts = token.split(".")
    if len(parts) != 3:
        return "not three parts"
    header = json.loads(b64url_decode(parts[0]))
    claims = json.loads(b64url_decode(parts[1]))
    signature = b64url_decode(parts[2])
    if header.get("alg") != "ES256" or header.get("typ") != "JWT":
        return f"header {header}"
    if header.get("kid") != thumbprint(public_key):
        return "kid is not the key's thumbprint"
    if len(signature) != 64:
        return f"signature of {len(signature)} bytes"
    der = encode_dss_signature(int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big"))
    try:
        public_key.verify(der, f"{parts[0]}.{parts[1]}".encode(), ec.ECDSA(hashes.SHA256()))
    except Exception:  # InvalidSignature
        return "bad signature"
    now = time.time()
    if claims.get("iss") != header["kid"] or claims.get("aud") != AUDIENCE or claims.get("ver") != "3":
        return f"claims {claims}"
    if not (abs(claims.get("iat", 0) - now) < 600 and 0 < claims.get("exp", 0) - claims["iat"] <= 600):
        return f"times {claims}"
    return None


def main(argv):
    directory, public_key_path, lifetimes = argv[1], argv[2], [int(x) for x in argv[3:]] or [3600]
    cert_path, key_path = self_signed(directory, "cert")
    self_signed(directory, "other-ca")
    lock = threading.Lock()
    state = {"exchanges": 0}

    def record(line):
        with open(f"{directory}/exchanges", "a") as f:
            f.write(line + "\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/stall":
                time.sleep(3600)
            elif self.path == "/moved":
                self.send_response(302)
                self.send_header("Location", "/large")
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                self.answer(200, {"filler": "x" * (128 * 1024)})

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
            if self.path != "/v3/token" or self.headers.get("Content-Type") != "application/jwt":
                reason = f"path {self.path} type {self.headers.get('Content-Type')}"
            else:
                try:
                    reason = verify(body, public_key_path)
                except Exception as error:
                    reason = f"unreadable: {error}"
            if reason:
                record("rejected " + reason)
                self.answer(401, {"error": "refused"})
                return
            with lock:
                state["exchanges"] += 1
                n = state["exchanges"]
            lifetime = lifetimes[min(n, len(lifetimes)) - 1]
            record(f"ok {n} cache={self.headers.get('Cache-Control')}")
            self.answer(200, {"token": f"server-token-{n}", "expiry": int(time.time()) + lifetime})

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_path, key_path)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv)
