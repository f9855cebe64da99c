"""Reading binary PGM files for the reference scripts beside this one."""
import numpy as np


def load(path):
    """The samples of a binary PGM file as a height x width array (uint8,
    or uint16 from two bytes a sample, most significant first, when maxval
    is over 255), and its maxval."""
    data = open(path, "rb").read()
    fields, at = [], 2
    while len(fields) < 3:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        start = at
        while data[at:at + 1].isdigit():
            at += 1
        fields.append(int(data[start:at]))
    w, h, m = fields
    if m < 256:
        return np.frombuffer(data, np.uint8, w * h, at + 1).reshape(h, w), m
    return np.frombuffer(data, ">u2", w * h, at + 1).astype(np.uint16).reshape(h, w), m
