#!/usr/bin/env python3
"""Writes a random-weight Whisper model in whisper.cpp's ggml file format.

The weights mean nothing: the model loads and decodes like a real one, so
tests and benchmarks can run the real library on it. Matrices and convolution
kernels are f16 (ftype 1); biases, norms and positional embeddings f32. The
vocabulary written is short; whisper.cpp pads it to the multilingual size.

    make_tiny_whisper.py OUT [--state 64] [--layers 1] [--heads 2] [--text-ctx 448] [--seed 1234] [--scripted]

A short text context (--text-ctx) bounds every decode the way the model's own
shape does: whisper.cpp decodes at most text_ctx/2 - 4 tokens per window, so
a random-weight model that never finds an end stops soon all the same.

A plain random model never ends a decode with any confidence: every window
fails whisper.cpp's log-probability check, so the default parameters retry it
at five more temperatures with five sampled decoders each, and the random
timestamps move the window in small steps. --scripted shapes the decoder so
that, whatever the audio, it answers the way a real model answers a short
phrase, sure of every token:

    <|en|> for language detection, then
    <|0.00|> w300 w301 <|0.50|> <|endoftext|>     (with timestamps)
    w300 w301 <|endoftext|>                        (without timestamps)

The next token follows from the position alone: the positional embedding of
each position is a large vector along its own pair of dimensions, and the
output embedding of the token wanted there points the same way, so that
logit beats every random one by far. Every other weight stays random, and
the whole model runs through whisper.cpp's encoder and decoder as any other.
"""
import argparse
import os
import struct

import numpy as np

N_VOCAB = 51865          # multilingual: language tokens and auto-detection work
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_MELS = 80
N_FFT = 201
WRITTEN_TOKENS = 2000    # the loader invents the rest


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--state", type=int, default=64)
    ap.add_argument("--layers", type=int, default=1)
    ap.add_argument("--heads", type=int, default=2)
    ap.add_argument("--text-ctx", type=int, default=N_TEXT_CTX)
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--scripted", action="store_true")
    a = ap.parse_args()
    script = scripted_rows(a.state, a.text_ctx) if a.scripted else None
    rng = np.random.default_rng(a.seed)
    s = a.state

    def tensor(f, name, shape, f16):
        # shape in ggml order: ne[0] is the innermost dimension.
        scale = 1.0 / np.sqrt(shape[0])
        data = rng.standard_normal(int(np.prod(shape))).astype(np.float32) * scale
        if name.endswith("ln.weight") or name.endswith("ln_post.weight"):
            data = 1.0 + 0.1 * data
        if script is not None and name in script:
            data = script[name](data.reshape(shape[::-1])).reshape(-1)
        arr = data.astype(np.float16 if f16 else np.float32)
        raw = name.encode()
        f.write(struct.pack("<iii", len(shape), len(raw), 1 if f16 else 0))
        f.write(struct.pack("<" + "i" * len(shape), *shape))
        f.write(raw)
        f.write(arr.tobytes())

    tmp = a.out + ".part"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<I", 0x67676D6C))
        f.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, s, a.heads, a.layers, a.text_ctx, s, a.heads, a.layers,
                            N_MELS, 1))
        f.write(struct.pack("<ii", N_MELS, N_FFT))
        f.write((np.abs(rng.standard_normal(N_MELS * N_FFT)) * 0.01).astype(np.float32).tobytes())
        f.write(struct.pack("<i", WRITTEN_TOKENS))
        for i in range(WRITTEN_TOKENS):
            # whisper.cpp looks up the blank token " " by text (id 220 in the real vocabulary).
            if i == 220:
                word = b" "
            else:
                word = (" w%d" % i).encode() if i >= 256 else bytes([0x61 + i % 26])
            f.write(struct.pack("<I", len(word)))
            f.write(word)

        tensor(f, "encoder.positional_embedding", (s, N_AUDIO_CTX), False)
        tensor(f, "encoder.conv1.weight", (3, N_MELS, s), True)
        tensor(f, "encoder.conv1.bias", (1, s), False)
        tensor(f, "encoder.conv2.weight", (3, s, s), True)
        tensor(f, "encoder.conv2.bias", (1, s), False)
        for i in range(a.layers):
            p = "encoder.blocks.%d." % i
            block(tensor, f, p, s, cross=False)
        tensor(f, "encoder.ln_post.weight", (s,), False)
        tensor(f, "encoder.ln_post.bias", (s,), False)

        tensor(f, "decoder.positional_embedding", (s, a.text_ctx), False)
        tensor(f, "decoder.token_embedding.weight", (s, N_VOCAB), True)
        for i in range(a.layers):
            p = "decoder.blocks.%d." % i
            block(tensor, f, p, s, cross=True)
        tensor(f, "decoder.ln.weight", (s,), False)
        tensor(f, "decoder.ln.bias", (s,), False)
    os.replace(tmp, a.out)


# Multilingual token ids as whisper.cpp numbers them for a 51865-token vocabulary.
EOT = 50257
SOT = 50258
LANG_EN = 50259
TIMESTAMP_BEGIN = 50364          # <|0.00|>; each next id is 0.02 s later
TEXT_TOKENS = (300, 301)         # " w300 w301"


def scripted_rows(state, text_ctx):
    """The tensor edits that make the decoder answer by position (see --scripted).

    Input positions, counting the prompt <|startoftranscript|> <|en|>
    <|transcribe|> [<|notimestamps|>]: position 0 (language detection) asks for
    <|en|>; position 2, the last prompt token with timestamps, <|0.00|>;
    positions 3 and 4 the two text tokens; position 5 <|0.50|>, or the end of
    text when timestamps are off (it comes second there); every later position
    the end of text.
    """
    want = {0: [(LANG_EN, 1.0)], 2: [(TIMESTAMP_BEGIN, 1.0)], 3: [(TEXT_TOKENS[0], 1.0)],
            4: [(TEXT_TOKENS[1], 1.0)], 5: [(TIMESTAMP_BEGIN + 25, 1.0), (EOT, 0.5)], 6: [(EOT, 1.0)]}
    assert state >= 2 * len(want) + 2, "--scripted needs a state of at least %d" % (2 * len(want) + 2)

    def slot(k):
        v = np.zeros(state, dtype=np.float32)
        v[2 * k] = 1.0
        v[2 * k + 1] = -1.0          # zero mean: the layer norm keeps the direction
        return v

    def positional(rows):         # rows: (text_ctx, state)
        for p in range(text_ctx):
            rows[p] = rows[p] * 0.1 + 30.0 * slot(min(p, 6))
        return rows

    def embedding(rows):          # rows: (n_vocab, state); also the output projection
        for k, targets in want.items():
            for token, weight in targets:
                rows[token] += 2.0 * weight * slot(k)
        return rows

    return {"decoder.positional_embedding": positional, "decoder.token_embedding.weight": embedding}


def block(tensor, f, p, s, cross):
    attns = ["attn"] + (["cross_attn"] if cross else [])
    for att in attns:
        tensor(f, p + att + "_ln.weight", (s,), False)
        tensor(f, p + att + "_ln.bias", (s,), False)
        tensor(f, p + att + ".query.weight", (s, s), True)
        tensor(f, p + att + ".query.bias", (s,), False)
        tensor(f, p + att + ".key.weight", (s, s), True)
        tensor(f, p + att + ".value.weight", (s, s), True)
        tensor(f, p + att + ".value.bias", (s,), False)
        tensor(f, p + att + ".out.weight", (s, s), True)
        tensor(f, p + att + ".out.bias", (s,), False)
    tensor(f, p + "mlp_ln.weight", (s,), False)
    tensor(f, p + "mlp_ln.bias", (s,), False)
    tensor(f, p + "mlp.0.weight", (s, 4 * s), True)
    tensor(f, p + "mlp.0.bias", (4 * s,), False)
    tensor(f, p + "mlp.2.weight", (4 * s, s), True)
    tensor(f, p + "mlp.2.bias", (s,), False)


if __name__ == "__main__":
    main()
