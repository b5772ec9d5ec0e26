#include <iostream>

#include "context/app_context.hpp"

int main() {
  auto ctx = teko::build_app_context();
  std::cout << ctx.product_name << " " << ctx.version << "\n";
  return 0;
}
