#include "src/app.hpp"
