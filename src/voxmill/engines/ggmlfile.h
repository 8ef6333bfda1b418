// The layout check of a whisper.cpp model file (ggml format), run before
// whisper.cpp sees the file.
//
//   if (std::string fault = ggml_file_fault(path); !fault.empty()) refuse(fault);
//
// whisper.cpp trusts the file: it takes a file that ends after its vocabulary
// for an empty test model, reads past the end of a cut one, aborts the
// process on a weight type it has no entry for, allocates every tensor the
// header's dimensions imply before it reads one, and counts records rather
// than tensors (a tensor given twice leaves another unread). A whole file
// fools it as well: a vocabulary short of its special tokens aborts the first
// decode, and a large text context or layer count has it reserve gigabytes
// for caches and logits. So a file must pass this first.
#pragma once

#include <filesystem>
#include <string>

namespace voxmill {

// What is wrong with a ggml model file, or "" when whisper.cpp can take it:
// the header's settings within bounds, its dimensions (contexts, mel bins,
// states, heads, layers) within the released models' figures with a margin,
// which bound what whisper.cpp reserves from them, and its ftype one
// whisper.cpp reads; the mel filters, the vocabulary and every tensor record
// (header, name and data) inside the file, at least one tensor, nothing left
// after the last one; the tensors the header implies fitting in the file, and
// each of them present exactly once with the shape and storage whisper.cpp
// gives it; a vocabulary that holds the special tokens whisper.cpp uses
// (51,864 to 51,866 tokens) and the blank " ". Walks the records without
// reading the weights, holding at most one entry per tensor the header
// implies (a few thousand within the bounds). A file that ends short of what
// its header implies (cut at a tensor boundary, or a header claiming more
// layers than the file holds) is "文件不完整 (...)", as every other cut.
std::string ggml_file_fault(const std::filesystem::path& path);

}  // namespace voxmill
