/* The GUI module's process-wide values and the dialog's GTK signal handlers:
 * used by the module itself and by tests that watch a dialog's progress; not
 * installed, and hidden from the exports. */
#ifndef KRT_GUI_GUI_INTERNAL_H
#define KRT_GUI_GUI_INTERNAL_H

#include "gui/gui.h"

KRT_EXTERN_C_BEGIN

/* 0 until gtk_init has run, then 1. */
KRT_INTERNAL extern int32_t gui_initialised;
/* 1 while a dialog waits, 0 once a button ended it, -1 once its window is
 * destroyed. */
KRT_INTERNAL extern NativeInt dialog_state;
/* Result of the dialog in progress, or of the one shown last. */
KRT_INTERNAL extern NativeInt dialog_result;

/* GTK "clicked" handler of the dialog's buttons (button: GtkButton *, code:
 * the button's result as pointer-sized user data): ends the dialog with code. */
KRT_INTERNAL void on_dialog_button_clicked(void *button, void *code);
/* GTK "destroy" handler of the dialog: marks the window destroyed. */
KRT_INTERNAL void on_dialog_destroy(void *object, void *data);

KRT_EXTERN_C_END

#endif
