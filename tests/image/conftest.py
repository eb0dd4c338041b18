"""Fixtures for checks of the built image: a build tree and images made from it."""
import os
import random
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

BENCHMARK_KERNEL_LENGTH = 21_578_468


def image_build_dir():
    return os.environ.get("TAVIK_IMAGE_BUILD", os.path.join(ROOT, "build", "image"))


def run_mkimage(kernel, out, *extra, build=None):
    return subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "mkimage.py"),
                           "--build", build or image_build_dir(), "--kernel", str(kernel),
                           "--out", str(out), *extra], capture_output=True, text=True)


def kernel_like_bytes(length, seed):
    """Bytes that compress like machine code: words drawn from a small, skewed set."""
    rng = random.Random(seed)
    words = [rng.getrandbits(32) for _ in range(4096)]
    weights = [1.0 / (i + 1) for i in range(len(words))]
    body = b"".join(w.to_bytes(4, "little") for w in rng.choices(words, weights, k=length // 4 + 1))
    return body[:length]


@pytest.fixture(scope="session")
def small_image(tmp_path_factory):
    d = tmp_path_factory.mktemp("small")
    kernel = d / "kernel.bin"
    kernel.write_bytes(kernel_like_bytes(200_001, seed=1))
    out = d / "small.img"
    r = run_mkimage(kernel, out)
    assert r.returncode == 0, r.stderr
    return out, kernel


@pytest.fixture(scope="session")
def benchmark_sized_image(tmp_path_factory):
    d = tmp_path_factory.mktemp("large")
    kernel = d / "kernel.bin"
    kernel.write_bytes(kernel_like_bytes(BENCHMARK_KERNEL_LENGTH, seed=2))
    out = d / "large.img"
    r = run_mkimage(kernel, out)
    assert r.returncode == 0, r.stderr
    return out, kernel
