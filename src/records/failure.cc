#include "records/failure.h"

namespace kr250 {

std::string render(const ErrorRecord& record) {
  return std::visit([](const auto& e) { return render(e); }, record);
}

}  // namespace kr250
