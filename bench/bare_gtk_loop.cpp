// The floor of the idle wake-up benchmark: a process that initialises GTK and runs its main loop, nothing else.
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  gtk_main();
  return 0;
}
