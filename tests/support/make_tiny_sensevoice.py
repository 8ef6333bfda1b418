#!/usr/bin/env python3
"""Writes a tiny SenseVoice-shaped ONNX model and its tokens.txt.

The graph has the real model's interface (inputs x [N, T, 560] float,
x_length, language and text_norm [N] int32; output logits [N, T + 4, V]) and
the metadata sherpa-onnx reads, but its weights are random: the four leading
frames name the language (the one asked for, English for "auto"), an
emotion, an event and the text normalisation; the text frames come from one
random projection of the features. Seeded: every run writes the same bytes.

    make_tiny_sensevoice.py OUT_DIR [--seed 1234]
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FEAT = 80 * 7  # fbank bins x LFR window
TOKENS = ["<unk>", "<|zh|>", "<|en|>", "<|ja|>", "<|ko|>", "<|yue|>", "<|NEUTRAL|>", "<|Speech|>",
          "<|withitn|>", "<|woitn|>"] + ["\u2581w%d" % i for i in range(14)] + ["\u2581字", "幕"]
# Rows of the prefix table: language ids 0..5 (auto, zh, en, ja, ko, yue),
# then the emotion and event rows, then with_itn / without_itn.
LANG_IDS = {"lang_auto": 0, "lang_zh": 1, "lang_en": 2, "lang_ja": 3, "lang_ko": 4, "lang_yue": 5}
EMOTION_ROW, EVENT_ROW, WITH_ITN, WITHOUT_ITN = 6, 7, 8, 9
PREFIX_TOKEN = [2, 1, 2, 3, 4, 5, 6, 7, 8, 9]  # auto decodes as English


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--seed", type=int, default=1234)
    a = ap.parse_args()
    rng = np.random.default_rng(a.seed)
    v = len(TOKENS)

    prefix = np.full((len(PREFIX_TOKEN), v), -20.0, dtype=np.float32)
    for row, tok in enumerate(PREFIX_TOKEN):
        prefix[row, tok] = 20.0
    w = (rng.standard_normal((FEAT, v)) * 0.05).astype(np.float32)
    b = np.zeros(v, dtype=np.float32)
    b[1:10] = -1e4  # special tokens never come from text frames

    nodes = [
        helper.make_node("Concat", ["language", "emotion_row", "event_row", "text_norm"], ["rows"], axis=0),
        helper.make_node("Gather", ["prefix_table", "rows"], ["prefix"], axis=0),
        helper.make_node("Unsqueeze", ["prefix", "axis0"], ["prefix3"]),
        helper.make_node("MatMul", ["x", "w"], ["proj"]),
        helper.make_node("Add", ["proj", "b"], ["text_logits"]),
        helper.make_node("Concat", ["prefix3", "text_logits"], ["logits"], axis=1),
    ]
    inits = [
        numpy_helper.from_array(prefix, "prefix_table"),
        numpy_helper.from_array(w, "w"),
        numpy_helper.from_array(b, "b"),
        numpy_helper.from_array(np.array([EMOTION_ROW], dtype=np.int32), "emotion_row"),
        numpy_helper.from_array(np.array([EVENT_ROW], dtype=np.int32), "event_row"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "axis0"),
    ]
    graph = helper.make_graph(
        nodes, "tiny_sensevoice",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "T", FEAT]),
         helper.make_tensor_value_info("x_length", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("language", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("text_norm", TensorProto.INT32, [1])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "T4", v])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="sonara-tests")
    model.ir_version = 8
    meta = {
        "vocab_size": str(v), "blank_id": "0", "lfr_window_size": "7", "lfr_window_shift": "6",
        "normalize_samples": "0", "with_itn": str(WITH_ITN), "without_itn": str(WITHOUT_ITN),
        "neg_mean": ",".join(["0"] * FEAT), "inv_stddev": ",".join(["0.1"] * FEAT),
        "comment": "random weights for tests",
    }
    meta.update({k: str(i) for k, i in LANG_IDS.items()})
    for k, val in meta.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = k, val
    onnx.checker.check_model(model)

    os.makedirs(a.out_dir, exist_ok=True)
    tmp = os.path.join(a.out_dir, "model.onnx.part")
    onnx.save(model, tmp)
    os.replace(tmp, os.path.join(a.out_dir, "model.onnx"))
    with open(os.path.join(a.out_dir, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, t in enumerate(TOKENS):
            f.write("%s %d\n" % (t, i))


if __name__ == "__main__":
    main()
