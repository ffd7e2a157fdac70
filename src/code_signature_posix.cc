#include "code_signature.h"

namespace kr250 {

bool lacks_code_signature() { return false; }

}  // namespace kr250
