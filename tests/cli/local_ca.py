"""The local CA of `make serve` vouches for the service's own names and nothing else: its server
certificate verifies for localhost, 127.0.0.1 and the configured host, a certificate for any
other name signed with the same key does not, and both keys are ECDSA P-256."""
import argparse
import os
import subprocess
import sys
import tempfile

from checks import Checks


def openssl(*args, check=True):
    return subprocess.run(["openssl", *args], capture_output=True, text=True, check=check)


def foreign_certificate(work, ca, name):
    """A certificate for `name` signed by the CA's own key: what a stolen key could make."""
    key, csr, ext, pem = (os.path.join(work, f"{name}.{x}") for x in ("key", "csr", "ext", "pem"))
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
            "-out", csr, "-subj", f"/CN={name}")
    kind = "IP" if name.replace(".", "").isdigit() else "DNS"
    with open(ext, "w") as f:
        f.write(f"subjectAltName={kind}:{name}\n")
    openssl("x509", "-req", "-in", csr, "-CA", os.path.join(ca, "cases-ca.pem"), "-CAkey",
            os.path.join(ca, "cases-ca.key"), "-CAcreateserial", "-out", pem, "-extfile", ext)
    return pem


def verifies(ca, pem, name):
    kind = "-verify_ip" if name.replace(".", "").isdigit() else "-verify_hostname"
    return openssl("verify", "-CAfile", os.path.join(ca, "cases-ca.pem"), kind, name, pem,
                   check=False).returncode == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    args = parser.parse_args()
    checks = Checks()
    with tempfile.TemporaryDirectory() as work:
        for host in ("localhost", "cases.lan.example", "192.0.2.7"):
            ca = os.path.join(work, host)
            subprocess.run(["sh", args.script, ca, host], check=True, capture_output=True)
            server = os.path.join(ca, "cases-server.pem")
            for path in ("cases-ca.pem", "cases-server.pem"):
                text = openssl("x509", "-in", os.path.join(ca, path), "-noout", "-text").stdout
                checks.check(f"{host}: {path} is ECDSA P-256", "prime256v1" in text or "P-256" in text)
            for name in sorted({"localhost", "127.0.0.1", host}):
                checks.check(f"{host}: the server certificate verifies for {name}",
                             verifies(ca, server, name))
            for name in ("example.com", "localhost.example.com", "10.0.0.1"):
                checks.check(f"{host}: a certificate for {name} made with the CA's key is refused",
                             not verifies(ca, foreign_certificate(work, ca, name), name))
            for key in ("cases-ca.key", "cases-server.key"):
                checks.check(f"{host}: {key} is readable by its owner alone",
                             not os.stat(os.path.join(ca, key)).st_mode & 0o077)
        refused = subprocess.run(["sh", args.script, os.path.join(work, "bad"), "bad host;x"],
                                 capture_output=True)
        checks.check("a host with a blank and a semicolon is refused", refused.returncode == 2)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
