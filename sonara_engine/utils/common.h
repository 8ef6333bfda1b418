// The engine's common constants.
#pragma once

namespace sonara {

inline constexpr const char* APP_NAME = "Sonara";
inline constexpr const char* APP_AUTHOR = "Sonara";
inline constexpr const char* DATA_DIR = "data";
inline constexpr const char* OUTPUT_DIR = "output";

// Default logical model and engine of a new task.
inline constexpr const char* DEFAULT_MODEL = "whisper-small";
inline constexpr const char* DEFAULT_ENGINE = "pywhispercpp";

// The engine's own models-root override, read only where a caller allows it.
inline constexpr const char* MODELS_ROOT_ENV = "SONARA_MODELS_ROOT";

}  // namespace sonara
