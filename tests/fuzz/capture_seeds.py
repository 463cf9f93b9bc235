#!/usr/bin/env python3
"""Captures seed inputs for the fuzz targets from real players and muxers.

Run inside a network namespace with loopback up (for example
`unshare --net sh -c 'ip link set lo up; tests/fuzz/capture_seeds.py ...'`):

  capture_seeds.py rtp OUT_DIR
      RTP packets of ffmpeg's RTP muxer (H.264 from libx264, AAC), written as
      the depacketizer targets read them: per packet a repeat byte (0), a
      16-bit big-endian length and the packet.
  capture_seeds.py rtsp FIXTURE_SERVER OUT_DIR
      What ffmpeg, ffprobe and GStreamer send to the RTSP server, played
      through a relay in front of build/asan/tests/support/rtsp_fixture_server:
      one file of chunks per player, as the rtsp_connection target reads them
      (options byte 3: a stream with sound is published, then per chunk a
      16-bit big-endian length and the chunk).
"""
import os
import select
import socket
import struct
import subprocess
import sys


def rtp_packets(ffmpeg_output_args, port):
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    receiver.bind(("127.0.0.1", port))
    receiver.settimeout(2.0)
    muxer = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re"] + ffmpeg_output_args
                             + [f"rtp://127.0.0.1:{port}"], stdout=subprocess.DEVNULL)
    packets = []
    try:
        while True:
            packets.append(receiver.recv(65536))
    except socket.timeout:
        pass
    muxer.wait()
    return packets


def write_records(path, packets):
    with open(path, "wb") as f:
        for packet in packets:
            f.write(bytes([0]) + struct.pack(">H", len(packet)) + packet)


def capture_rtp(out):
    video = rtp_packets(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-frames:v", "12", "-c:v", "libx264",
                         "-g", "5", "-bf", "0", "-f", "rtp", "-payload_type", "96", "-pkt_size", "600"], 5004)
    write_records(os.path.join(out, "h264_gop"), video)
    audio = rtp_packets(["-f", "lavfi", "-i", "anoisesrc=sample_rate=48000", "-t", "0.3", "-ac", "2", "-c:a", "aac",
                         "-b:a", "512k", "-max_delay", "0", "-f", "rtp", "-payload_type", "97", "-pkt_size", "400"],
                        5006)
    write_records(os.path.join(out, "aac_fragmented"), audio)


def relay_player(server_port, command):
    """Runs the player against a relay to the server; returns its chunks."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(10)
    port = listener.getsockname()[1]
    player = subprocess.Popen([part.replace("PORT", str(port)) for part in command],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client, _ = listener.accept()
    upstream = socket.create_connection(("127.0.0.1", server_port))
    chunks = []
    while True:
        ready, _, _ = select.select([client, upstream], [], [], 8)
        if not ready:
            break
        if client in ready:
            try:
                data = client.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                break
            chunks.append(data)
            upstream.sendall(data)
        if upstream in ready:
            data = upstream.recv(65536)
            if not data:
                break
            client.sendall(data)
    try:
        player.wait(timeout=10)
    except subprocess.TimeoutExpired:
        player.kill()
    return chunks


def capture_rtsp(fixture_server, out):
    server = subprocess.Popen([fixture_server, "--code", "FIXTURE"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    server_port = int(server.stdout.readline().strip().split("=")[1])
    url = "rtsp://127.0.0.1:PORT/s/FIXTURE/"
    players = {
        "ffmpeg_tcp": ["ffmpeg", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", url, "-t", "2.5", "-f", "null",
                       "-"],
        "ffmpeg_default": ["ffmpeg", "-loglevel", "error", "-i", url, "-t", "1.5", "-f", "null", "-"],
        "gst_tcp": ["timeout", "-s", "INT", "4", "gst-launch-1.0", "-e", "rtspsrc", f"location={url}",
                    "protocols=tcp", "!", "fakesink"],
    }
    for name, command in players.items():
        chunks = relay_player(server_port, command)
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([3]) + b"".join(struct.pack(">H", len(c)) + c for c in chunks))
    server.stdin.close()
    server.wait()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "rtp":
        capture_rtp(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "rtsp":
        capture_rtsp(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
