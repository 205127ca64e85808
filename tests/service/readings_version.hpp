#pragma once
// The readings version a service started from this build folder names its audio with.

#include <string>

#include "kantova/readings/front_end.hpp"
#include "kantova/readings/lexicon.hpp"

namespace kantova::testing {

inline std::string service_readings_version() {
  const readings::Lexicon lexicon(readings::Lexicon::default_path());
  return readings::FrontEnd(lexicon, {}).readings_version();
}

}  // namespace kantova::testing
