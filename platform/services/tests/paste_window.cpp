// A small window to paste into: an entry whose text is written to a file on every change.
//   services_paste_window <title> <output-file>
#include <gtk/gtk.h>

namespace {

void on_changed(GtkEditable* entry, gpointer path) {
  const gchar* text = gtk_entry_get_text(GTK_ENTRY(entry));
  g_file_set_contents(static_cast<const char*>(path), text, -1, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 3) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 80);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), argv[2]);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
