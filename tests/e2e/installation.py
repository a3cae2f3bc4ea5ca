"""tkmt as it is installed: the program beside its forms and resources in a folder of
its own, its branding pointing the update check at a loopback server that offers an
older release (so no notice comes up and nothing leaves the machine)."""
import http.server
import json
import os
import subprocess
import threading


class UpdateServer(http.server.BaseHTTPRequestHandler):
    requests = []

    def do_GET(self):
        UpdateServer.requests.append(self.path)
        body = b"TKMT-v0.0.1-linux.deb\nTKMT-v0.0.1-windows.exe\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve_updates():
    """The update server, answering on a thread of its own until the process ends."""
    server = http.server.HTTPServer(("127.0.0.1", 0), UpdateServer)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def install_copy(build, directory, updates):
    """Installs the built programs under the prefix directory as a package would
    (cmake --install); gives tkmt's path."""
    subprocess.run(["cmake", "--install", build, "--prefix", directory], check=True,
                   stdout=subprocess.DEVNULL)
    program = os.path.join(directory, "bin", "tkmt")
    brand_file = os.path.join(directory, "share", "tkmt", "resources", "brand_info.json")
    with open(brand_file) as f:
        brand = json.load(f)
    brand["update_url"] = f"http://127.0.0.1:{updates.server_port}/TKMT/md5_hash.txt"
    with open(brand_file, "w") as f:
        json.dump(brand, f)
    return program
