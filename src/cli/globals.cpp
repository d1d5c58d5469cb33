#include "cli.h"

namespace rapello {

int threads = 5;
int cli_args = 1;

}  // namespace rapello
