// The GUI module against a private X server: GTK initialisation, the message
// dialog answered by real pointer clicks and by closing it from outside, the
// text it shows, and the GLib string conversions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/frame.h"
#include "text/textconv.h"
#include "support/dialog_session.h"
#include "gui/gui.h"
#include "gui/gui_internal.h"
#include "support/text_helpers.h"
#include "support/xserver.h"

namespace {

// A space goes in only once the result holds something, so {"gtk-yes", "gtk-no"} gives "gtk-yes
// gtk-no" and an empty list gives "". The empty result is what the rows expecting no focus grab
// compare with.
std::string join(const std::vector<std::string> &words) {
  std::string all;
  for (const std::string &w : words) all += (all.empty() ? "" : " ") + w;
  return all;
}

// The fatal assertion in SetUp keeps a test body from running when GTK cannot be used, and the
// failure then carries the reason left in why.
class Dialog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(gui_ready(&why)) << why;
  }
};

// What must hold for every dialog, however it was answered.
void expect_common_shape(const DialogSession &s) {
  // The view holds what was seen while the dialog was waiting, and the other fields of s hold what
  // was found once the call had returned. Stopping here when no dialog was seen avoids a string of
  // failures about fields that were not filled in.
  const DialogView &v = s.view;
  ASSERT_TRUE(v.seen) << "the dialog never appeared";
  EXPECT_FALSE(s.timed_out) << "nothing answered the dialog";
  EXPECT_EQ(v.state, 1) << "dialog_state while the dialog waits";
  EXPECT_EQ(v.result, DIALOG_RESULT_NONE) << "dialog_result while the dialog waits";
  EXPECT_TRUE(v.viewable);
  // The first value, 0x3, marks both the functions and the decorations field as valid. 0xc is 4 +
  // 8 = 12, and 0x3a is 2 + 8 + 16 + 32 = 58.
  EXPECT_EQ(v.motif_hints, "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0xc, 0x3a, 0x0, 0x0")
      << "functions 12 (move, minimise) and decorations 58 (border, title, menu, minimise)";
  EXPECT_EQ(v.position, GTK_WIN_POS_CENTER);
  // The tolerance of one pixel covers rounding: when the screen width minus the window width is
  // odd, the integer division drops half a pixel.
  EXPECT_NEAR(v.x, (kScreenWidth - v.width) / 2, 1) << "centred across";
  EXPECT_NEAR(v.y, (kScreenHeight - v.height) / 2, 1) << "centred down";
  EXPECT_EQ(v.accel_groups, 1);
  EXPECT_FALSE(v.modal) << "the call blocks, not GTK's modality";
  EXPECT_FALSE(v.transient);
  EXPECT_TRUE(v.buttons_use_stock);
  // After the call: the window is gone everywhere and nothing is pending.
  EXPECT_EQ(dialog_state, -1);
  // The global must still hold the value the call returned, also when that is DIALOG_RESULT_NONE
  // after a close from outside.
  EXPECT_EQ(dialog_result, s.returned);
  EXPECT_FALSE(s.dialog_toplevel_left);
  EXPECT_FALSE(s.window_left_on_server);
  EXPECT_FALSE(s.events_pending_after);
  EXPECT_TRUE(s.accelerators_released) << "the dialog's reference to its accelerator group";
}

// Needs a process in which nothing has initialised GTK yet, because it counts the calls that reach
// gtk_init. The assertion on gui_initialised stops it when an earlier test in the same process got
// there first.
TEST(GuiInit, InitialisesGtkOnceAndGtkTakesItsOptions) {
  std::string why;
  ASSERT_NE(test_display(&why), "") << why;
  ASSERT_EQ(gui_initialised, 0) << "another test initialised GTK in this process first";
  // Static storage keeps the words and the array alive after the test returns, as program_state
  // goes on pointing at them.
  static char prog[] = "gui_test", name[] = "--name=gui_test", kept[] = "kept";
  static char *argv[] = {prog, name, kept, nullptr};
  program_state.argc = 3;
  program_state.argv = argv;
  gui_init();
  // The second call must do nothing, which the count of one gtk_init call below confirms.
  gui_init();
  EXPECT_EQ(gtk_init_calls(), 1);
  EXPECT_EQ(gui_initialised, 1);
  // GTK takes out the --name option it understands and closes the gap, so argc falls from 3 to 2
  // and "kept" moves from index 2 to index 1.
  ASSERT_EQ(program_state.argc, 2);
  EXPECT_STREQ(program_state.argv[1], "kept");
}

// Runs one dialog for each button of each kind, then some flag values outside the named ones. The
// kind depends on the low two bits, with bit 0 tested first: 3 and -1 have both bits set and still
// give Yes/No, while 4 has neither and gives the single OK button.
TEST_F(Dialog, EachButtonReturnsItsCode) {
  struct Row {
    NativeInt flags;
    // Zero-based index into the buttons in the order listed in the next field, so 1 in a Yes/No
    // row clicks "gtk-no".
    int click;
    const char *buttons;
    int width, height;
    const char *focus_grab;  // the button the module focuses, "" for none
    NativeInt want;
    const char *why;
  } rows[] = {
      {0, 0, "gtk-ok", 100, 50, "gtk-ok", DIALOG_RESULT_OK, "OK"},
      {DIALOG_FLAG_YES_NO, 0, "gtk-yes gtk-no", 250, 50, "gtk-yes", DIALOG_RESULT_YES, "Yes/No: yes"},
      {DIALOG_FLAG_YES_NO, 1, "gtk-yes gtk-no", 250, 50, "gtk-yes", DIALOG_RESULT_NO, "Yes/No: no"},
      {DIALOG_FLAG_YES_NO_CANCEL, 0, "gtk-yes gtk-no gtk-cancel", 300, 50, "", DIALOG_RESULT_YES,
       "Yes/No/Cancel: yes, and no focus set"},
      {DIALOG_FLAG_YES_NO_CANCEL, 1, "gtk-yes gtk-no gtk-cancel", 300, 50, "", DIALOG_RESULT_NO,
       "Yes/No/Cancel: no"},
      {DIALOG_FLAG_YES_NO_CANCEL, 2, "gtk-yes gtk-no gtk-cancel", 300, 50, "", DIALOG_RESULT_CANCEL,
       "Yes/No/Cancel: cancel"},
      {3, 1, "gtk-yes gtk-no", 250, 50, "gtk-yes", DIALOG_RESULT_NO, "flags 3: bit 0 is tested first"},
      {4, 0, "gtk-ok", 100, 50, "gtk-ok", DIALOG_RESULT_OK, "flags 4: neither bit is OK"},
      {-1, 0, "gtk-yes gtk-no", 250, 50, "gtk-yes", DIALOG_RESULT_YES, "all bits: bit 0 wins"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    // A new session for each row keeps the focus grabs and the destroy count of one dialog out of
    // the checks of the next.
    DialogSession s;
    s.button = row.click;
    run_dialog(&s, R(u"Question"), R(u"Proceed?"), row.flags);
    expect_common_shape(s);
    EXPECT_EQ(s.returned, row.want);
    EXPECT_EQ(join(s.view.buttons), row.buttons);
    EXPECT_EQ(s.view.default_width, row.width);
    EXPECT_EQ(s.view.default_height, row.height);
    EXPECT_EQ(join(s.focus_grabs), row.focus_grab);
    // Rows without a focus grab leave the focus on screen unchecked, since the module has not
    // chosen it there.
    if (row.focus_grab[0] != 0) {
      EXPECT_EQ(s.view.focus, row.focus_grab) << "the focused button has the focus on screen";
    }
    EXPECT_EQ(s.module_destroys, 1) << "a button's dialog is destroyed by the module, once";
    EXPECT_EQ(s.view.title, "Question");
    // The title is checked twice, as GTK holds it and as the X server's window property, here with
    // the property's name and type in front.
    EXPECT_EQ(s.view.server_title, "_NET_WM_NAME(UTF8_STRING) = \"Question\"");
    EXPECT_TRUE(s.view.label);
    EXPECT_EQ(s.view.text, "Proceed?");
    EXPECT_EQ(s.view.xpad, 10);
    EXPECT_EQ(s.view.ypad, 10);
    EXPECT_FALSE(s.view.markup);
  }
}

// Covers both ways a dialog can vanish without a button. The call must come back with
// DIALOG_RESULT_NONE, and the destroy count must stay 0, where a button's dialog gives 1.
TEST_F(Dialog, AWindowClosedFromOutsideReturnsNoneAndIsNotDestroyedAgain) {
  struct Row {
    Answer answer;
    const char *why;
  } rows[] = {
      {Answer::kDestroyFromOutside, "another client destroys the window"},
      {Answer::kCloseRequest, "the window manager's close request"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    DialogSession s;
    s.answer = row.answer;
    run_dialog(&s, R(u"Closing"), R(u"Close me from outside"), DIALOG_FLAG_YES_NO);
    expect_common_shape(s);
    EXPECT_EQ(s.returned, DIALOG_RESULT_NONE);
    EXPECT_EQ(s.module_destroys, 0) << "the module must not destroy a window that is gone";
  }
}

// Follows title and text from UTF-16 to the GTK widgets. The wanted strings are spelled as bytes,
// so each row fixes the exact UTF-8: U+20AC must arrive as E2 82 AC, and a surrogate without its
// partner as EF BF BD.
TEST_F(Dialog, TitleAndTextReachGtkAsValidUtf8) {
  struct Row {
    const char16_t *title;
    const char16_t *text;
    const char *want_title;
    const char *want_text;
    // Counts the lines as laid out. The three CRs in "heading\rx\ry\r" make 4, because the empty
    // stretch after the last CR is a line too, and an empty text still has 1.
    int want_lines;
    const char *why;
  } rows[] = {
      {nullptr, nullptr, "", "", 1, "null title and text are empty"},
      {u"", u"", "", "", 1, "empty title and text"},
      {u"Lines", u"one\rtwo\rthree", "Lines", "one\rtwo\rthree", 3, "CRs break the label's lines"},
      {u"Lines", u"heading\rx\ry\r", "Lines", "heading\rx\ry\r", 4, "a final CR ends the last line"},
      {u"T\u00EDtulo \u20AC", u"h\u00E9llo \U0001F600", "T\xC3\xADtulo \xE2\x82\xAC",
       "h\xC3\xA9llo \xF0\x9F\x98\x80", 1, "non-ASCII text and title"},
      {u"a\xD83D" u"b", u"x\xDC00y\xD83D", "a\xEF\xBF\xBD" "b", "x\xEF\xBF\xBDy\xEF\xBF\xBD", 1,
       "unpaired surrogates show as U+FFFD instead of losing the text"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    DialogSession s;
    // Flags 0 give a dialog with only the OK button, so each row must return DIALOG_RESULT_OK
    // whatever its text.
    run_dialog(&s, R(row.title), R(row.text), 0);
    expect_common_shape(s);
    EXPECT_EQ(s.returned, DIALOG_RESULT_OK);
    EXPECT_EQ(s.view.title, row.want_title);
    EXPECT_TRUE(s.view.label);
    EXPECT_EQ(s.view.text, row.want_text);
    EXPECT_EQ(s.view.label_lines, row.want_lines);
  }
}

// Gives a heading and count copies of line, each ended by a CR. many_lines(3, u"arg") therefore
// holds four CRs, and the label would lay it out as five lines with the last one empty.
std::u16string many_lines(int count, const std::u16string &line) {
  std::u16string text = u"Plinket launched. Arguments were:\r";
  for (int i = 0; i < count; ++i) text += line + u"\r";
  return text;
}

// The bytes must be copied into the std::string before the host string is freed, because the copy
// is what outlives this function.
std::string to_utf8(const std::u16string &text) {
  HostString host = str_to_host_utf8(R(text.c_str()));
  std::string utf8 = host;
  host_string_free(host);
  return utf8;
}

// Checks the switch from the plain label to the scrolled view on both axes: the line counts push
// the height past the limit, and the single line of 6000 letters pushes the width. The click that
// answers each dialog must still find the button.
TEST_F(Dialog, TextTooLargeForTheScreenScrollsAndTheButtonStaysReachable) {
  struct Row {
    // The row owns its text because it is built at run time; the pointer from c_str() stays valid
    // for the whole run_dialog call.
    std::u16string text;
    bool scrolled;
    const char *why;
  } rows[] = {
      {many_lines(3, u"arg"), false, "a few lines: the plain label"},
      {many_lines(40, u"arg"), false, "forty lines still fit: the plain label"},
      {many_lines(60, u"arg"), true, "sixty lines are taller than most of the screen"},
      {many_lines(2000, u"a1234"), true, "past the 32767 pixels an X window can have"},
      {many_lines(10000, u"a1234"), true, "ten thousand lines"},
      {many_lines(1, std::u16string(6000, u'W')), true, "one line wider than the screen"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    DialogSession s;
    run_dialog(&s, R(u"Plinket"), R(row.text.c_str()), 0);
    expect_common_shape(s);
    EXPECT_EQ(s.returned, DIALOG_RESULT_OK);
    // Exactly one of label and scrolled is true in each row, so a dialog showing both widgets or
    // neither fails.
    EXPECT_EQ(s.view.label, !row.scrolled);
    EXPECT_EQ(s.view.scrolled, row.scrolled);
    EXPECT_EQ(s.view.text, to_utf8(row.text)) << "every line can still be read";
    // The whole window, and with it the button, lies on the screen.
    EXPECT_GE(s.view.x, 0);
    // With the two upper bounds below, this keeps all four edges on the screen; a window that
    // exactly fills it still passes.
    EXPECT_GE(s.view.y, 0);
    EXPECT_LE(s.view.x + s.view.width, kScreenWidth);
    EXPECT_LE(s.view.y + s.view.height, kScreenHeight);
  }
}

// Saves one picture of the plain dialog with three buttons and one of the scrolled dialog, then
// loads each again to prove that it is a readable image of the whole window.
TEST_F(Dialog, ScreenshotOfEachKindIsSavedAsAnArtifact) {
  struct Row {
    std::u16string text;
    NativeInt flags;
    const char *file;
  } rows[] = {
      {u"Plinket launched. Arguments were:\rx\ry\r", DIALOG_FLAG_YES_NO_CANCEL, "dialog_yes_no_cancel.png"},
      {many_lines(200, u"a1234"), 0, "dialog_scrolled.png"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.file);
    std::string path = std::string(GUI_ARTIFACT_DIR) + "/" + row.file;
    // A picture left by an earlier run would satisfy the checks below even if this run saved none.
    remove(path.c_str());
    DialogSession s;
    s.screenshot = path;
    run_dialog(&s, R(u"Plinket"), R(row.text.c_str()), row.flags);
    expect_common_shape(s);
    GError *error = nullptr;
    GdkPixbuf *shot = gdk_pixbuf_new_from_file(path.c_str(), &error);
    // The load returns null on failure and normally sets error, whose message then explains the
    // failure.
    ASSERT_NE(shot, nullptr) << (error != nullptr ? error->message : "no picture");
    // Equal sizes show that the picture covers the window and neither a part of it nor the whole
    // screen.
    EXPECT_EQ(gdk_pixbuf_get_width(shot), s.view.width);
    EXPECT_EQ(gdk_pixbuf_get_height(shot), s.view.height);
    g_object_unref(shot);
  }
}

// The GLib conversions need no display.
TEST(GlibText, RuntimeStringsBecomeValidUtf8WithUnpairedSurrogatesReplaced) {
  // The pair D83D DE00 stands for 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which takes four
  // bytes. In the last row 7F needs one byte, 80 and 7FF need two, and 800 and FFFF need three.
  struct Row {
    std::vector<RtChar> units;  // without the terminator; empty with null_text for null
    bool null_text;
    std::string want;
    const char *why;
  } rows[] = {
      {{}, true, "", "null is the empty string"},
      {{}, false, "", "the empty string"},
      {{'a', 0xE9, 0x20AC}, false, "a\xC3\xA9\xE2\x82\xAC", "one to three bytes"},
      {{0xD83D, 0xDE00}, false, "\xF0\x9F\x98\x80", "a surrogate pair is one character"},
      {{'a', 0xD83D, 'b'}, false, "a\xEF\xBF\xBD" "b", "a high surrogate before a letter"},
      {{'a', 0xD83D}, false, "a\xEF\xBF\xBD", "a high surrogate at the end"},
      {{0xDC00, 'x'}, false, "\xEF\xBF\xBDx", "a lone low surrogate"},
      {{0xDE00, 0xD83D}, false, "\xEF\xBF\xBD\xEF\xBF\xBD", "a pair in the wrong order"},
      {{0xD83D, 0xD83D, 0xDE00}, false, "\xEF\xBF\xBD\xF0\x9F\x98\x80", "a high surrogate before a pair"},
      {{0xFFFF, 0x7F, 0x80, 0x7FF, 0x800}, false, "\xEF\xBF\xBF\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80",
       "the edges of each length"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    // The rows are const and hold no terminator, so the zero is added to a copy. The copy must
    // live until both conversions below have read it.
    std::vector<RtChar> text = row.units;
    text.push_back(0);
    const RtChar *s = row.null_text ? nullptr : text.data();
    char *utf8 = str_to_glib_utf8(s);
    // A null input must also give a real string, since the checks below read it and the end of the
    // loop frees it.
    ASSERT_NE(utf8, nullptr);
    EXPECT_EQ(std::string(utf8), row.want);
    EXPECT_TRUE(g_utf8_validate(utf8, -1, nullptr));
    // The same rule as text leaving the runtime for the C library.
    HostString host = str_to_host_utf8(s);
    // Both results are compared while they are still allocated, and each then goes back through
    // the free function of its own module.
    EXPECT_EQ(std::string(utf8), std::string(host));
    host_string_free(host);
    glib_string_free(utf8);
  }
}

TEST(GlibText, Iso885915ConversionsGiveAFreshStringAndKeepWhatTheyCannotConvert) {
  struct Row {
    // A function pointer lets rows for both directions share one loop, as the two conversions have
    // the same signature and the same ownership rule.
    char *(*convert)(const char *);
    const char *input;  // null for a null argument
    std::string want;
    const char *why;
  } rows[] = {
      {glib_utf8_to_iso8859_15, nullptr, "", "null is the empty string"},
      {glib_utf8_to_iso8859_15, "abc", "abc", "ASCII is the same"},
      {glib_utf8_to_iso8859_15, "\xE2\x82\xAC \xC3\xA9 \xC5\x93", "\xA4 \xE9 \xBD", "euro, e acute, oe"},
      {glib_utf8_to_iso8859_15, "\xC2\xA4", "\xC2\xA4", "the currency sign is not in the set: unchanged"},
      {glib_utf8_to_iso8859_15, "a\xFF", "a\xFF", "not UTF-8: unchanged"},
      {glib_iso8859_15_to_utf8, nullptr, "", "null is the empty string"},
      {glib_iso8859_15_to_utf8, "\xA4 \xE9 \xBD", "\xE2\x82\xAC \xC3\xA9 \xC5\x93", "back to UTF-8"},
      {glib_iso8859_15_to_utf8, "", "", "the empty string"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    char *out = row.convert(row.input);
    ASSERT_NE(out, nullptr);
    // The result must be a separate allocation even when its bytes equal the input, because the
    // caller frees it and the inputs here are string literals.
    EXPECT_NE(out, row.input);
    EXPECT_EQ(std::string(out), row.want);
    glib_string_free(out);
  }
}

}  // namespace
