// The speech library's package facade: include this one header to reach the
// core contracts and the model store.
//
//   #include "voxmill/voxmill.h"
//   voxmill::InstallOptions opts;
//   opts.models_root = root;
//   auto entry = voxmill::ensure_model("silero-vad-v4", opts);
//
//   voxmill::LoadModelOptions load;
//   load.model_id = "whisper-small";
//   auto engine = voxmill::load_model(load);        // constructed and loaded
//   voxmill::list_engines();                        // capability table
#pragma once

#include "voxmill/core/base.h"
#include "voxmill/core/manifest.h"
#include "voxmill/core/progress.h"
#include "voxmill/core/resolver.h"
#include "voxmill/factory.h"
#include "voxmill/models/hubclient.h"
#include "voxmill/models/hubfetch.h"
#include "voxmill/models/installation.h"
#include "voxmill/models/weightindex.h"
