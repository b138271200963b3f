"""A throw-away certificate authority and a server certificate, made with the openssl command line."""

import os
import ssl
import subprocess


def _run(args, cwd):
    subprocess.run(["openssl"] + args, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_certificates(directory, names, ips=("127.0.0.1", "::1")):
    """Makes ca.pem, server.pem and server.key in directory; the server certificate is valid for the
    given DNS names and IP addresses. Returns (ca_file, cert_file, key_file)."""
    os.makedirs(directory, mode=0o700, exist_ok=True)
    old_umask = os.umask(0o077)
    try:
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        _run(["req", "-x509"] + ec + ["-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
              "-subj", "/O=devcloud/CN=devcloud test CA",
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"], directory)
        _run(["req", "-new"] + ec + ["-keyout", "server.key", "-out", "server.csr",
              "-subj", "/O=devcloud/CN=" + (names[0] if names else "localhost")], directory)
        alt = ",".join(["DNS:" + n for n in names] + ["IP:" + ip for ip in ips])
        with open(os.path.join(directory, "server.ext"), "w") as ext:
            ext.write("subjectAltName=" + alt + "\n"
                      "basicConstraints=critical,CA:FALSE\n"
                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n")
        _run(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
              "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "30",
              "-extfile", "server.ext", "-out", "server.pem"], directory)
    finally:
        os.umask(old_umask)
    os.chmod(os.path.join(directory, "ca.pem"), 0o644)
    return (os.path.join(directory, "ca.pem"), os.path.join(directory, "server.pem"),
            os.path.join(directory, "server.key"))


def server_context(cert_file, key_file):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert_file, key_file)
    return ctx
