#pragma once
// Why a text could not be spoken, as synthesis found it: the HTTP reply is chosen by kind, and
// the reason is the reply's text.

#include <string>

namespace kantova::service {

struct SpeechFailure {
  enum class Kind {
    over_budget,  // the text would cost more than a request may
    busy,         // too many texts waiting; worth trying again shortly
    failed,       // synthesis itself failed
  };
  Kind kind;
  std::string reason;
};

}  // namespace kantova::service
