#include "base/json_depth.h"

namespace vantoric::base {

Result<OJson> ParseJSONDepth(std::string_view text, int maxDepth) {
  // Brackets count only outside strings; the parser itself judges everything else.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        i++;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return {{}, Error::New("nested too deeply")};
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return ParseJSON(text);
}

}  // namespace vantoric::base
