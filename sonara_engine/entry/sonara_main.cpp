// The command line `sonara`: live subtitles from a microphone, and the device,
// task and model commands (see sonara_engine/cli.h).
#include "sonara_engine/cli.h"

int main(int argc, char** argv) { return sonara::cli::run_program(argc, argv); }
