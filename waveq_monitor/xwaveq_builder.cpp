// The monitor's job builder window "Build a Job", its dialogs (nodes,
// network, requirements, resources, preferences, limits, parallel,
// checkpoint fields, cluster files, cluster selection, script) and the
// "Submit a Job" window. Every form is built from a table of rows; the
// rows' texts reach the shown step through the core's setters when the
// fields are applied, the radio rows and lists when the user chooses.
#include <Xm/CascadeB.h>
#include <Xm/ComboBox.h>
#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Builder.h"
#include "CommandRunner.h"
#include "MonitorShell.h"

namespace xwq {

namespace {

using TextSetter = std::function<void(Builder&, const std::string&)>;
using IntSetter = std::function<void(int)>;

// The kind decides both the widget and the moment a value reaches the step. Text and Digits become
// text fields whose content is handed over when the fields are applied. List and Combo become
// combo boxes whose selection callback calls the setter at once, so the bulk apply skips them.
// Unit is a text field screened by unitInsert; its rows have no setter, and the resources dialog's
// Save reads them instead.
enum class Kind { Text, Digits, Unit, List, Combo };

// One row of a form table.
struct Row {
    // Serves as widget name, as the key rowNamed looks up and as the key of the help numbers, so
    // renaming a row means changing all its users, setFields above all. Only the pointer is kept:
    // it must be a literal or a string that is never freed, such as the strdup copies of the
    // resource rows.
    const char* name;
    const char* label;
    Kind kind;
    // Empty for the resource rows, so code that walks whole tables or serves any row tests it
    // before the call.
    TextSetter set;
    std::vector<const char*> entries = {};  // lists and combo boxes
    const char* button = nullptr;           // a button at the right ("Choices", "More")
    // The button's callback keeps the address of this member, not a copy. The row must therefore
    // stay where it is once createRow has run.
    std::function<void()> pressed = {};
    Widget input = nullptr;
    Widget form = nullptr;
    Widget buttonWidget = nullptr;
    int help = 0;  // its help text; 0: the number kept for its name
};

// The value is what the row's setter receives and what setRadio compares with. Where several rows
// share one setter the values do not overlap: MPI usage takes 0 and 1, XCPI 2 and 3, PVM 4 and 5,
// so the number alone tells setNetUsage1 which protocol is meant.
struct Toggle {
    const char* name;
    const char* label;
    int value;
};

// A radio row: its toggles and the setter of the chosen value.
struct Radio {
    // The widgets run parallel to the toggles: the same index means the same choice in both. They
    // stay empty until createRadio builds the row, which may happen once per row because it
    // appends.
    const char* name;
    const char* label;
    std::vector<Toggle> toggles;
    IntSetter set;
    Widget box = nullptr;
    std::vector<Widget> widgets = {};
};

// Null until buildJob or submitWindow first builds the window, and kept from then on. Functions
// that can run before that test it; the commands behind menus and buttons use it without a test,
// because those widgets exist only after it.
std::unique_ptr<Builder> bld;
Widget builderShell = nullptr, builderForm = nullptr, submitButton = nullptr, mcmButton = nullptr;
std::map<std::string, Widget> buttons;  // the button column by name
std::map<std::string, Widget> dialogs;  // by shell name
// The file proposed by the next Save or Restore. Save sets it as soon as a name is chosen, Restore
// only once the file has been read.
std::string keepFileId;
std::string viewFile;
// Shared by the builder's Submit and the "Submit a Job" window. Both go through submitFile, which
// counts up before the command starts and down when it ends.
int pendingSubmits = 0;

// Widget callbacks hold addresses of single rows and radio rows in these tables. Each table must
// be filled completely before its widgets are created and must not grow, shrink or be assigned
// again afterwards, or the callbacks would point at freed memory.
std::vector<Row> mainRows, reqRows, prfRows, limitRows, ckptRows, nodeRows, parRows, resourceRows;
std::vector<Radio> radios, nodeRadios, netRadios;
// This field is no row of nodeRows. Clearing, filling, applying and greying it are therefore
// separate steps beside each walk over that table.
Widget blockingInteger = nullptr;
Widget scriptText = nullptr;

// ---- small helpers

FILE* out() {
    return shell::testOutput();
}
// Writes one tagged entry to the test output and does nothing when there is none. The flush makes
// each entry visible at once to whoever reads the output while the monitor runs.
void note(const char* what, const std::string& text) {
    if (!out()) return;
    fprintf(out(), "%s %s\n", what, text.c_str());
    fflush(out());
}

// A text of the monitor's catalogue by set and number, the given one when
// it has none, with its values filled in.
std::string cat(int set, int number, const char* text, const std::vector<std::string>& args = {}) {
    return fillFormat(catalogueText(shell::messageCatalogue(), set, number, text), args);
}

// Reads combo boxes, text fields and multi-line texts alike, and gives an empty string for a null
// widget, so rows that were never built read as empty. A combo box holding the single blank also
// reads as empty, because the blank is the tables' entry for "not set".
std::string textOf(Widget w) {
    if (!w) return "";
    char* v = nullptr;
    if (XmIsComboBox(w)) {
        XmString s = nullptr;
        XtVaGetValues(w, XmNselectedItem, &s, nullptr);
        char* t = s ? static_cast<char*>(
                          XmStringUnparse(s, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL))
                    : nullptr;
        std::string r = t ? t : "";
        XtFree(t);
        return r == " " ? "" : r;
    }
    v = XmIsTextField(w) ? XmTextFieldGetString(w) : XmTextGetString(w);
    std::string r = v ? v : "";
    XtFree(v);
    return r;
}

// The counterpart of textOf. An empty text goes to a combo box as the single blank that the form
// tables list as an entry, so "not set" survives a write followed by a read. Null widgets are
// ignored, which lets callers clear or fill tables whose rows were only partly built. It changes
// the widget, not the step: callers that want both also call the row's setter.
void setTextOf(Widget w, const std::string& t) {
    if (!w) return;
    if (XmIsComboBox(w)) {
        XmString s = XmStringCreateLocalized(const_cast<char*>(t.empty() ? " " : t.c_str()));
        XmComboBoxSelectItem(w, s);
        XmStringFree(s);
        return;
    }
    if (XmIsTextField(w))
        XmTextFieldSetString(w, const_cast<char*>(t.c_str()));
    else
        XmTextSetString(w, const_cast<char*>(t.c_str()));
}

Widget label(Widget parent, const char* name, const std::string& text) {
    XmString s = XmStringCreateLocalized(const_cast<char*>(text.c_str()));
    Widget w = XtVaCreateManagedWidget(name, xmLabelWidgetClass, parent, XmNlabelString, s, nullptr);
    // The widget copies the compound string when it is created, so ours is freed here. The other
    // helpers rely on the same Motif rule.
    XmStringFree(s);
    return w;
}

// The button keeps only the pointer to the action, so it must outlive the button: either the
// result of keep() or the pressed member of a row that does not move. An empty function is allowed
// and makes the button do nothing.
Widget pushButton(Widget parent, const char* name, const std::string& text, std::function<void()>* action) {
    XmString s = XmStringCreateLocalized(const_cast<char*>(text.c_str()));
    Widget w = XtVaCreateManagedWidget(name, xmPushButtonWidgetClass, parent, XmNlabelString, s, nullptr);
    XmStringFree(s);
    XtAddCallback(
        w, XmNactivateCallback,
        [](Widget, XtPointer client, XtPointer) {
            auto* f = static_cast<std::function<void()>*>(client);
            if (*f) (*f)();
        },
        action);
    return w;
}

// Actions live as long as the process; their buttons keep a pointer.
std::function<void()>* keep(std::function<void()> f) {
    return new std::function<void()>(std::move(f));
}

// Climbs from a widget to the nearest shell above it, or the widget itself when it is a shell.
// Gives null when the chain ends without one. The script window needs it because its text sits
// several levels below the shell that is popped up and down.
Widget shellOf(Widget w) {
    while (w && !XtIsShell(w)) w = XtParent(w);
    return w;
}

// Shows the message and returns at once; nothing waits for the answer, so callers must return on
// their own after reporting. Each call makes a new dialog. The widget Motif hands back is the
// message box, and its parent is the dialog shell, which is why the title and the destruction go
// to XtParent. A null parent falls back to the monitor's top window.
void errorDialogOn(Widget parent, const std::string& text) {
    XmString m = XmStringCreateLocalized(const_cast<char*>(text.c_str()));
    Arg a[1];
    XtSetArg(a[0], XmNmessageString, m);
    Widget d = XmCreateErrorDialog(parent ? parent : shell::top(), const_cast<char*>("error"), a, 1);
    XmStringFree(m);
    XtVaSetValues(XtParent(d), XmNtitle, cat(34, 103, "Error").c_str(), nullptr);
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_CANCEL_BUTTON));
    XtAddCallback(
        d, XmNokCallback, [](Widget w, XtPointer, XtPointer) { XtDestroyWidget(XtParent(w)); }, nullptr);
    XtManageChild(d);
    note("DIALOG", "error " + cat(34, 103, "Error") + "|" + text);
    shell::reportLater(d);
}

// Lives and dies like the error dialog, but the caller names the widget. That name also appears in
// the test output, so it tells one notice from another, for example "last_step" from "num_step".
void infoDialogOn(Widget parent, const char* name, const std::string& text) {
    XmString m = XmStringCreateLocalized(const_cast<char*>(text.c_str()));
    Arg a[1];
    XtSetArg(a[0], XmNmessageString, m);
    Widget d = XmCreateInformationDialog(parent ? parent : shell::top(), const_cast<char*>(name), a, 1);
    XmStringFree(m);
    XtVaSetValues(XtParent(d), XmNtitle, cat(34, 102, "Information").c_str(), nullptr);
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_CANCEL_BUTTON));
    XtAddCallback(
        d, XmNokCallback, [](Widget w, XtPointer, XtPointer) { XtDestroyWidget(XtParent(w)); }, nullptr);
    XtManageChild(d);
    note("DIALOG", std::string(name) + " " + cat(34, 102, "Information") + "|" + text);
    shell::reportLater(d);
}

// A question with a Yes and a No answer.
void askThen(const char* name, const std::string& title, const std::string& question, std::function<void()> yes,
             std::function<void()> no = nullptr) {
    XmString q = XmStringCreateLocalized(const_cast<char*>(question.c_str()));
    Arg a[1];
    XtSetArg(a[0], XmNmessageString, q);
    Widget d = XmCreateQuestionDialog(builderShell, const_cast<char*>(name), a, 1);
    XmStringFree(q);
    XtVaSetValues(XtParent(d), XmNtitle, title.c_str(), nullptr);
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    // Both callbacks share one heap object, because only one of the two answers will be given.
    // Whichever runs first frees it and destroys the dialog, so the other can no longer fire.
    struct Answers {
        std::function<void()> yes, no;
    };
    auto* ans = new Answers{std::move(yes), std::move(no)};
    auto finish = [](Widget w, XtPointer client, XtPointer call) {
        auto* an = static_cast<Answers*>(client);
        const bool ok = static_cast<XmAnyCallbackStruct*>(call)->reason == XmCR_OK;
        // The chosen action is moved out before the holder is freed and runs last, after the
        // dialog has been told to go. It can then open a further question, as Save does when the
        // file exists and the job also has errors.
        std::function<void()> f = ok ? std::move(an->yes) : std::move(an->no);
        delete an;
        XtDestroyWidget(XtParent(w));
        if (f) f();
    };
    XtAddCallback(d, XmNokCallback, finish, ans);
    XtAddCallback(d, XmNcancelCallback, finish, ans);
    XtManageChild(d);
    note("QUESTION", std::string(name) + "|" + question);
    shell::reportLater(d);
}

// A file-selection prompt; `ok` gets the chosen name.
void fileThen(Widget parent, const char* name, const char* title, const std::string& initial,
              std::function<void(const std::string&)> ok) {
    Widget d = XmCreateFileSelectionDialog(parent, const_cast<char*>(name), nullptr, 0);
    XtVaSetValues(XtParent(d), XmNtitle, title, nullptr);
    const size_t slash = initial.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string mask = initial.substr(0, slash) + "/*";
        XmString m = XmStringCreateLocalized(const_cast<char*>(mask.c_str()));
        XtVaSetValues(d, XmNdirMask, m, nullptr);
        XmStringFree(m);
    }
    // Set after the mask, because a new mask starts a search that can rewrite the selection text
    // and the proposed name would be lost.
    XmString t = XmStringCreateLocalized(const_cast<char*>(initial.c_str()));
    XtVaSetValues(d, XmNtextString, t, nullptr);
    XmStringFree(t);
    XtUnmanageChild(XmSelectionBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    auto* f = new std::function<void(const std::string&)>(std::move(ok));
    XtAddCallback(
        d, XmNokCallback,
        [](Widget w, XtPointer client, XtPointer call) {
            auto* fn = static_cast<std::function<void(const std::string&)>*>(client);
            XmString v = static_cast<XmFileSelectionBoxCallbackStruct*>(call)->value;
            char* c = static_cast<char*>(
                XmStringUnparse(v, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
            std::string path = c ? c : "";
            XtFree(c);
            // The same order as in askThen: take the function out, free its holder, destroy the
            // dialog, then call. The callback gets the text as it stands in the box, which can be
            // empty.
            std::function<void(const std::string&)> g = std::move(*fn);
            delete fn;
            XtDestroyWidget(XtParent(w));
            if (g) g(path);
        },
        f);
    XtAddCallback(
        d, XmNcancelCallback,
        [](Widget w, XtPointer client, XtPointer) {
            delete static_cast<std::function<void(const std::string&)>*>(client);
            XtDestroyWidget(XtParent(w));
        },
        f);
    XtManageChild(d);
    note("DIALOG", std::string(name) + " " + title + "|" + initial);
    shell::reportLater(d);
}

// A one-line prompt.
void promptThen(const char* name, const char* title, const std::string& prompt, const std::string& initial,
                std::function<void(const std::string&)> ok) {
    XmString l = XmStringCreateLocalized(const_cast<char*>(prompt.c_str()));
    XmString t = XmStringCreateLocalized(const_cast<char*>(initial.c_str()));
    Arg a[2];
    XtSetArg(a[0], XmNselectionLabelString, l);
    XtSetArg(a[1], XmNtextString, t);
    Widget d = XmCreatePromptDialog(builderShell, const_cast<char*>(name), a, 2);
    XmStringFree(l);
    XmStringFree(t);
    XtVaSetValues(XtParent(d), XmNtitle, title, nullptr);
    XtUnmanageChild(XmSelectionBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    // The holder is freed by OK or by Cancel, whichever ends the dialog. Cancel drops the function
    // without calling it, so callers learn nothing of a cancelled prompt. An empty answer does
    // reach them and they must deal with it.
    auto* f = new std::function<void(const std::string&)>(std::move(ok));
    XtAddCallback(
        d, XmNokCallback,
        [](Widget w, XtPointer client, XtPointer call) {
            auto* fn = static_cast<std::function<void(const std::string&)>*>(client);
            XmString v = static_cast<XmSelectionBoxCallbackStruct*>(call)->value;
            char* c = static_cast<char*>(
                XmStringUnparse(v, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
            std::string text = c ? c : "";
            XtFree(c);
            std::function<void(const std::string&)> g = std::move(*fn);
            delete fn;
            XtDestroyWidget(XtParent(w));
            if (g) g(text);
        },
        f);
    XtAddCallback(
        d, XmNcancelCallback,
        [](Widget w, XtPointer client, XtPointer) {
            delete static_cast<std::function<void(const std::string&)>*>(client);
            XtDestroyWidget(XtParent(w));
        },
        f);
    XtManageChild(d);
    shell::reportLater(d);
}

// A text pop-up.
void textPopup(const char* name, const char* title, const std::string& text) {
    Widget d = XmCreateFormDialog(builderShell, const_cast<char*>(name), nullptr, 0);
    XtVaSetValues(XtParent(d), XmNtitle, title, nullptr);
    Arg a[5];
    XtSetArg(a[0], XmNeditable, False);
    XtSetArg(a[1], XmNeditMode, XmMULTI_LINE_EDIT);
    XtSetArg(a[2], XmNrows, 30);
    XtSetArg(a[3], XmNcolumns, 80);
    XtSetArg(a[4], XmNvalue, text.c_str());
    Widget t = XmCreateScrolledText(d, const_cast<char*>("text"), a, 5);
    XtManageChild(t);
    // Made before the text is attached, because the text's lower edge is fixed to this button. The
    // action captures the dialog by value and destroys its shell, so each pop-up is used once.
    Widget close = pushButton(d, "Close", "Close", keep([d] { XtDestroyWidget(XtParent(d)); }));
    // XmCreateScrolledText returns the text itself; the child of the form is the scrolled window
    // around it. The attachments therefore go to XtParent(t).
    XtVaSetValues(XtParent(t), XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                  XmATTACH_FORM, XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, close, nullptr);
    XtVaSetValues(close, XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
    XtManageChild(d);
    note("VIEW", std::string(name) + "\n" + text + "END VIEW");
    shell::reportLater(d);
}

// A list to choose from: `ok` gets the chosen text; with `details` an
// apply button of that label runs it with the text; `mustMatch` refuses
// text that is no entry.
void chooseThen(Widget parent, const char* name, const char* title, const char* listLabel,
                const std::vector<std::string>& items, bool mustMatch, std::function<void(const std::string&)> ok,
                const char* details = nullptr, std::function<void(const std::string&)> onDetails = nullptr) {
    std::vector<XmString> xs;
    for (const std::string& i : items) xs.push_back(XmStringCreateLocalized(const_cast<char*>(i.c_str())));
    XmString l = XmStringCreateLocalized(const_cast<char*>(listLabel));
    Arg a[5];
    int n = 0;
    XtSetArg(a[n], XmNlistItems, xs.data());
    ++n;
    XtSetArg(a[n], XmNlistItemCount, static_cast<int>(xs.size()));
    ++n;
    XtSetArg(a[n], XmNlistLabelString, l);
    ++n;
    // With mustMatch, text that is no entry goes to the no-match callback and `ok` is not called.
    // Without it the user may type a value that the list does not have, as the class choice
    // allows.
    XtSetArg(a[n], XmNmustMatch, mustMatch ? True : False);
    ++n;
    // Keeps the visible height between one and nine lines: no items gives 1, five give 5, forty
    // give 9 with scrolling. Motif does not accept a visible count of zero.
    XtSetArg(a[n], XmNlistVisibleItemCount, std::min<int>(9, static_cast<int>(std::max<size_t>(1, items.size()))));
    ++n;
    Widget d = XmCreateSelectionDialog(parent, const_cast<char*>(name), a, n);
    for (XmString x : xs) XmStringFree(x);
    XmStringFree(l);
    XtVaSetValues(XtParent(d), XmNtitle, title, nullptr);
    XtUnmanageChild(XmSelectionBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    // Shared by the OK, Cancel and apply callbacks. OK and Cancel end the dialog and free it;
    // apply only borrows it, because the dialog stays and may be asked for details again.
    struct Handlers {
        std::function<void(const std::string&)> ok, details;
    };
    auto* h = new Handlers{std::move(ok), std::move(onDetails)};
    XtAddCallback(
        d, XmNokCallback,
        [](Widget w, XtPointer client, XtPointer call) {
            auto* hh = static_cast<Handlers*>(client);
            XmString v = static_cast<XmSelectionBoxCallbackStruct*>(call)->value;
            char* c = static_cast<char*>(
                XmStringUnparse(v, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
            const std::string t = c ? c : "";
            XtFree(c);
            std::function<void(const std::string&)> f = std::move(hh->ok);
            delete hh;
            XtDestroyWidget(XtParent(w));
            if (f) f(t);
        },
        h);
    XtAddCallback(
        d, XmNcancelCallback,
        [](Widget w, XtPointer client, XtPointer) {
            delete static_cast<Handlers*>(client);
            XtDestroyWidget(XtParent(w));
        },
        h);
    // Reports text that is no entry and leaves the field it was meant for unchanged. Empty text
    // gets no message. The handlers are not freed here, since the dialog has not been destroyed
    // and its other buttons still need them.
    XtAddCallback(
        d, XmNnoMatchCallback,
        [](Widget w, XtPointer, XtPointer call) {
            XmString v = static_cast<XmSelectionBoxCallbackStruct*>(call)->value;
            char* c = static_cast<char*>(
                XmStringUnparse(v, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
            const bool empty = !c || !*c;
            XtFree(c);
            if (!empty) errorDialogOn(w, "7846-007 Not a valid selection.  Field is not set.");
        },
        nullptr);
    if (details) {
        XmString dl = XmStringCreateLocalized(const_cast<char*>(details));
        XtVaSetValues(d, XmNapplyLabelString, dl, nullptr);
        XmStringFree(dl);
        XtManageChild(XmSelectionBoxGetChild(d, XmDIALOG_APPLY_BUTTON));
        XtAddCallback(
            d, XmNapplyCallback,
            [](Widget, XtPointer client, XtPointer call) {
                auto* hh = static_cast<Handlers*>(client);
                XmString v = static_cast<XmSelectionBoxCallbackStruct*>(call)->value;
                char* c = static_cast<char*>(
                    XmStringUnparse(v, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
                const std::string t = c ? c : "";
                XtFree(c);
                if (hh->details) hh->details(t);
            },
            h);
    }
    XtManageChild(d);
    note("DIALOG", std::string(name) + " " + title + "|");
    shell::reportLater(d);
}

// ---- the dialogs' frames

// A hidden dialog of the builder window, with a work area of rows and a
// row of action buttons.
struct Dialog {
    Widget form = nullptr;
    Widget work = nullptr;
    Widget actions = nullptr;
};

// Builds the frame once and leaves it hidden; showDialog manages it later. The builder's shell
// must exist, as it is the parent. The name becomes the key in `dialogs`, and WindowUi looks up
// the core's form names there, so "nodes", "ckpt" and "preferences" must keep their spelling.
Dialog makeDialog(const char* name, const char* title, const char* geometry) {
    Dialog d;
    Arg a[2];
    int n = 0;
    // Without this Motif would take the dialog down after a press on one of its buttons. Here the
    // actions decide for themselves, so a Save that finds a bad value leaves the dialog open with
    // the text still in it.
    XtSetArg(a[n], XmNautoUnmanage, False);
    ++n;
    d.form = XmCreateFormDialog(builderShell, const_cast<char*>(name), a, n);
    XtVaSetValues(XtParent(d.form), XmNtitle, title, nullptr);
    if (geometry) XtVaSetValues(XtParent(d.form), XmNgeometry, geometry, nullptr);
    d.work = XtVaCreateManagedWidget("work", xmRowColumnWidgetClass, d.form, XmNtopAttachment, XmATTACH_FORM,
                                     XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    d.actions = XtVaCreateManagedWidget("actions", xmRowColumnWidgetClass, d.form, XmNorientation, XmHORIZONTAL,
                                        XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, d.work, XmNleftAttachment,
                                        XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    dialogs[name] = d.form;
    return d;
}

void showDialog(const char* name) {
    // A name without a dialog yields null and nothing happens, but the lookup leaves a null entry
    // in the map. Code that asks with count() whether a dialog was built must not look it up this
    // way first.
    Widget d = dialogs[name];
    if (!d) return;
    XtManageChild(d);
    // Raising needs a window, and managing the form is what realizes and maps its dialog shell. It
    // brings forward a dialog that was already open but covered.
    XRaiseWindow(XtDisplay(d), XtWindow(XtParent(d)));
    shell::reportLater(d);
}
void hideDialog(const char* name) {
    if (Widget d = dialogs[name]) XtUnmanageChild(d);
}
void closeButton(const Dialog& d, const char* name) {
    // The action gets its own copy of the name, so the caller's pointer need not outlive this
    // call.
    const std::string n = name;
    pushButton(d.actions, "Close", "Close", keep([n] { hideDialog(n.c_str()); }));
}
// A dialog's Help button: the help text of that number.
void helpButton(Widget actions, int number) {
    pushButton(actions, "Help", "Help", keep([number] { shell::help(number); }));
}

// The help text of each field and radio row by its name (the requirement
// and preference forms share their attributes' texts).
int helpNumber(const char* name) {
    static const std::map<std::string, int> numbers = {
        {"Executable", 22},
        {"Arguments", 23},
        {"Stdin", 24},
        {"Stdout", 25},
        {"Stderr", 26},
        {"ClusterInput", 269},
        {"ClusterOutput", 268},
        {"Workdir", 27},
        {"NotifyUser", 28},
        {"StartDate", 30},
        {"StartTime", 31},
        {"Priority", 47},
        {"ImageSize", 39},
        {"Class", 38},
        {"Hold", 82},
        {"AccountNo", 91},
        {"Environment", 94},
        {"CopyEnvironment", 262},
        {"Shell", 108},
        {"Group", 123},
        {"StepName", 124},
        {"NodeUsage", 175},
        {"Depend", 125},
        {"LargePage", 245},
        {"BulkXfer", 259},
        {"Rset", 271},
        {"Comment", 92},
        {"Architecture", 32},
        {"OpSys", 33},
        {"Disk", 34},
        {"Memory", 35},
        {"LargePageMemory", 246},
        {"TotalMemory", 247},
        {"Machines", 36},
        {"Features", 37},
        {"Pool", 129},
        {"WQ_Version", 203},
        {"Connectivity", 256},
        {"Requirement", 131},
        {"Preference", 132},
        {"cpu_limit", 41},
        {"data_limit", 42},
        {"core_limit", 43},
        {"rss_limit", 46},
        {"file_limit", 44},
        {"stack_limit", 45},
        {"job_cpu_limit", 148},
        {"wall_clock_limit", 169},
        {"ckpt_file", 225},
        {"ckpt_dir", 226},
        {"ckpt_exec_dir", 266},
        {"ckpt_time_limit", 227},
        {"node_model", 204},
        {"min_nodes", 183},
        {"max_nodes", 184},
        {"tasks_per_node", 186},
        {"total_tasks", 185},
        {"Blocking", 214},
        {"task_geometry", 205},
        {"min_processors", 119},
        {"max_processors", 120},
        {"parallel_path", 122},
        {"JobType", 121},
        {"Notification", 29},
        {"Restart", 126},
        {"SameNodes", 224},
        {"Checkpoint", 222},
        {"RestartCkpt", 223},
        {"MPI_Usage", 191},
        {"MPI_Mode", 192},
        {"MPI_Level", 215},
        {"XCPI_Usage", 191},
        {"XCPI_Mode", 192},
        {"XCPI_Level", 215},
        {"PVM_Usage", 191},
        {"PVM_Mode", 192},
    };
    // An unknown name gives 0, which fieldHelp takes as "no help". A new row without an entry
    // above still works and merely lacks its F1 text, unless the row brings its own number, as the
    // resource rows do.
    const auto it = numbers.find(name);
    return it == numbers.end() ? 0 : it->second;
}

// The help key (F1) on a field or its label shows the field's help text.
void fieldHelp(Widget w, int number) {
    // The number travels in the client-data pointer itself, by way of intptr_t, so there is
    // nothing to allocate or free. Zero and negative numbers add no callback.
    if (number <= 0) return;
    XtAddCallback(
        w, XmNhelpCallback,
        [](Widget, XtPointer client, XtPointer) { shell::help(static_cast<int>(reinterpret_cast<intptr_t>(client))); },
        reinterpret_cast<XtPointer>(static_cast<intptr_t>(number)));
}

// Refuses typed or pasted text that the check given as client data refuses.
void checkInsert(Widget, XtPointer client, XtPointer call) {
    // Deletions arrive with no text and must pass, otherwise a field could not be emptied. The
    // inserted text is not promised to end in a null character, so its length is used. A refusal
    // drops the whole insertion, not just the offending characters.
    auto* v = static_cast<XmTextVerifyCallbackStruct*>(call);
    if (!v->text || !v->text->ptr || v->text->length <= 0) return;
    // Must match the type of the functions that createRow casts into the client data, unitInsert
    // and asciiInsert. The compiler cannot check it across the cast.
    auto* check = reinterpret_cast<bool (*)(const std::string&)>(client);
    if (!check(std::string(v->text->ptr, static_cast<size_t>(v->text->length)))) v->doit = False;
}

// One field of a table: its label at the left, its input at the right.
void createRow(Widget parent, Row& r) {
    // The row's own address goes into the callbacks, so the row must stay in place from here on.
    // The form gets the row's name and its children the fixed names "label", "input" and
    // "choices", which lets resources and widget lookups address a field by its row.
    r.form = XtVaCreateManagedWidget(r.name, xmFormWidgetClass, parent, XmNfractionBase, 100, nullptr);
    Widget l = label(r.form, "label", r.label);
    XtVaSetValues(l, XmNalignment, XmALIGNMENT_END, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 0,
                  XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, 35, XmNtopAttachment, XmATTACH_FORM,
                  XmNbottomAttachment, XmATTACH_FORM, nullptr);
    // The width is split by hundredths: the label takes 0 to 35, the input 36 to 100, or 36 to 80
    // when a button from 81 to the edge follows.
    const int right = r.button ? 80 : 100;
    if (r.kind == Kind::List || r.kind == Kind::Combo) {
        Arg a[2];
        XtSetArg(a[0], XmNvisibleItemCount, static_cast<int>(r.entries.size()));
        Widget c = r.kind == Kind::List ? XmCreateDropDownList(r.form, const_cast<char*>("input"), a, 1)
                                        : XmCreateDropDownComboBox(r.form, const_cast<char*>("input"), a, 1);
        for (const char* e : r.entries) {
            XmString s = XmStringCreateLocalized(const_cast<char*>(e));
            XmComboBoxAddItem(c, s, 0, False);
            XmStringFree(s);
        }
        // A choice goes straight to the step. This is the only way a list or combo row applies by
        // itself, since applyRows and pressEnter pass over these kinds.
        XtAddCallback(
            c, XmNselectionCallback,
            [](Widget w, XtPointer client, XtPointer) {
                auto* row = static_cast<Row*>(client);
                if (bld && row->set) row->set(*bld, textOf(w));
            },
            &r);
        r.input = c;
        XtManageChild(c);
    } else {
        r.input = XtVaCreateManagedWidget("input", xmTextFieldWidgetClass, r.form, XmNcolumns, 24, nullptr);
        // Return applies this one field and moves on to the next, without touching the rest of the
        // form. Text that was typed and not confirmed waits for pressEnter.
        XtAddCallback(
            r.input, XmNactivateCallback,
            [](Widget w, XtPointer client, XtPointer) {
                auto* row = static_cast<Row*>(client);
                if (bld && row->set) row->set(*bld, textOf(w));
                XmProcessTraversal(w, XmTRAVERSE_NEXT_TAB_GROUP);
            },
            &r);
        // Up and Down walk the fields as Tab does.
        XtVaSetValues(r.input, XmNnavigationType, XmEXCLUSIVE_TAB_GROUP, nullptr);
        XtOverrideTranslations(r.input, XtParseTranslationTable("<Key>osfUp: prev-tab-group()\n"
                                                                "<Key>osfDown: next-tab-group()"));
        if (r.kind == Kind::Digits)
            XtAddCallback(
                r.input, XmNmodifyVerifyCallback,
                [](Widget, XtPointer, XtPointer call) {
                    // One character that is no digit refuses the whole insertion: pasting "12a"
                    // adds nothing. Motif runs this check for text set by the program too, so a
                    // step value with other characters would not appear in a Digits field. A
                    // deletion has length 0 and passes through the loop unharmed.
                    auto* v = static_cast<XmTextVerifyCallbackStruct*>(call);
                    if (!v->text) return;
                    for (int i = 0; i < v->text->length; ++i)
                        if (v->text->ptr[i] < '0' || v->text->ptr[i] > '9') v->doit = False;
                },
                nullptr);
        else if (r.kind == Kind::Unit)
            XtAddCallback(r.input, XmNmodifyVerifyCallback, checkInsert, reinterpret_cast<XtPointer>(&unitInsert));
        else if (strcmp(r.name, "Comment") != 0)
            XtAddCallback(r.input, XmNmodifyVerifyCallback, checkInsert, reinterpret_cast<XtPointer>(&asciiInsert));
    }
    const int help = r.help ? r.help : helpNumber(r.name);
    // Motif passes a help request up to the nearest ancestor that has a help callback. Setting it
    // on the row's form therefore covers the label and the button as well.
    fieldHelp(r.form, help);
    fieldHelp(r.input, help);
    XtVaSetValues(r.input, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 36, XmNrightAttachment,
                  XmATTACH_POSITION, XmNrightPosition, right, XmNtopAttachment, XmATTACH_FORM, nullptr);
    if (r.button) {
        Widget b = pushButton(r.form, "choices", r.button, &r.pressed);
        r.buttonWidget = b;
        XtVaSetValues(b, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 81, XmNrightAttachment, XmATTACH_FORM,
                      XmNtopAttachment, XmATTACH_FORM, nullptr);
    }
}

void createRows(Widget parent, std::vector<Row>& rows) {
    for (Row& r : rows) createRow(parent, r);
}

void toggleChanged(Widget, XtPointer client, XtPointer call) {
    // One choice in a radio box reports twice, for the toggle that goes off and for the one that
    // comes on. Testing `set` keeps just the latter, so the setter runs once.
    auto* t = static_cast<XmToggleButtonCallbackStruct*>(call);
    // Only a user's choice applies; the program's own changes carry no event.
    if (!t->set || !t->event) return;
    auto* pair = static_cast<std::pair<Radio*, int>*>(client);
    if (pair->first->set) pair->first->set(pair->second);
}

// Each toggle's client data pairs the radio row's address with the toggle's value, so the row may
// not move afterwards. `across` lays the toggles out side by side; the builder's narrow column and
// the MCM options use the upright form.
void createRadio(Widget parent, Radio& r, bool across = true) {
    Widget form = XtVaCreateManagedWidget(r.name, xmRowColumnWidgetClass, parent, nullptr);
    label(form, "label", r.label);
    Arg a[1];
    XtSetArg(a[0], XmNorientation, across ? XmHORIZONTAL : XmVERTICAL);
    r.box = XmCreateRadioBox(form, const_cast<char*>("box"), a, 1);
    fieldHelp(form, helpNumber(r.name));
    for (const Toggle& t : r.toggles) {
        XmString s = XmStringCreateLocalized(const_cast<char*>(t.label));
        Widget w = XtVaCreateManagedWidget(t.name, xmToggleButtonWidgetClass, r.box, XmNlabelString, s, XmNset, False,
                                           nullptr);
        XmStringFree(s);
        XtAddCallback(w, XmNvalueChangedCallback, toggleChanged, new std::pair<Radio*, int>(&r, t.value));
        // Keeps both vectors in step. manageCkpt and buildJob pick toggles by index, so the order
        // in the tables of buildRows matters to them.
        r.widgets.push_back(w);
    }
    XtManageChild(r.box);
}

// Sets a radio row to the toggle of that value without notification
// (none when no toggle has it). A row never built (the PVM rows without
// adapters) is left alone.
void setRadio(Radio& r, int value) {
    // Writes every toggle, not just the matching one, so the row ends up in a definite state. The
    // value -1 belongs to no toggle and therefore clears the row. For Notification, 1 sets
    // "Complete" and unsets the others.
    for (size_t i = 0; i < r.toggles.size() && i < r.widgets.size(); ++i)
        XmToggleButtonSetState(r.widgets[i], r.toggles[i].value == value ? True : False, False);
}
// The result points into the table and is null when the name is absent, which callers test before
// use.
Radio* radioNamed(std::vector<Radio>& v, const char* name) {
    for (Radio& r : v)
        if (strcmp(r.name, name) == 0) return &r;
    return nullptr;
}
Row* rowNamed(std::vector<Row>& v, const char* name) {
    for (Row& r : v)
        if (strcmp(r.name, name) == 0) return &r;
    return nullptr;
}

// ---- the network protocol boxes

struct Protocol {
    // The widget pointers stay null until buildProtocol runs. A null toggle is the sign that the
    // box was not built, and clearProtocol and showProtocol then leave it alone. The radio
    // pointers refer to entries of netRadios, which must not be changed once they are taken.
    const char* name;
    Widget box = nullptr, toggle = nullptr, shareToggle = nullptr, type = nullptr, instances = nullptr;
    std::vector<Radio*> radios = {};
};
// The PVM box exists only when adapters are configured.
Protocol mpi{"MPI"}, xcpi{"XCPI"}, pvm{"PVM"};

// A toggle that was never created counts as off.
bool on(Widget t) {
    return t && XmToggleButtonGetState(t);
}

// Greys or frees everything below the protocol's toggle, but not the toggle, since that is how the
// user turns the protocol on again. The type box must already exist; instances may be null, as PVM
// has none.
void sensitizeProtocol(Protocol& p, bool sensitive) {
    XtSetSensitive(p.type, sensitive);
    for (Radio* r : p.radios) XtSetSensitive(r->box, sensitive);
    if (p.instances) XtSetSensitive(p.instances, sensitive);
}

void clearProtocol(Protocol& p) {
    // An unbuilt box has no type widget, so going on would hand null to XtSetSensitive.
    if (!p.toggle) return;
    XmToggleButtonSetState(p.toggle, False, False);
    setTextOf(p.type, "");
    if (p.instances) setTextOf(p.instances, "");
    for (Radio* r : p.radios) setRadio(*r, -1);
    sensitizeProtocol(p, false);
}

// ---- the window's state

void manageCkpt();
void confirmZksUser();

// The way back from the core to the window. The Builder reports messages, conflicts and values it
// changed through this interface and names forms by their keys in `dialogs`, so it needs no
// widget. The calls may come from inside a setter, that is, in the middle of pressEnter.
class WindowUi : public BuilderUi {
public:
    void say(const Message& m) override { shell::say(m); }
    void errorDialog(const std::string& form, const std::string& text) override {
        // A value of a form's field: the form is shown with the message.
        if (form == "nodes" || form == "ckpt" || form == "preferences") showDialog(form.c_str());
        // A form that has no dialog of its own gets its message on the main form.
        Widget on = dialogs.count(form) ? dialogs[form] : builderForm;
        errorDialogOn(on, text);
    }
    void infoDialog(const std::string& form, const std::string& text) override {
        if (form == "nodes" || form == "ckpt") showDialog(form.c_str());
        Widget on = dialogs.count(form) ? dialogs[form] : builderForm;
        infoDialogOn(on, "information", text);
    }
    void mcmSensitive(bool s) override {
        if (mcmButton) XtSetSensitive(mcmButton, s);
    }
    void manageCkpt() override { xwq::manageCkpt(); }
    // Empties the shown text alone and looks only in the node, parallel and main tables. A name
    // found in none of them is ignored.
    void clearField(const std::string& name) override {
        for (auto* rows : {&nodeRows, &parRows, &mainRows})
            if (Row* r = rowNamed(*rows, name.c_str())) setTextOf(r->input, "");
    }
    void clusterFileChanged(bool input, const std::string& entry) override;
    void submitCluster(const std::string& list) override {
        if (!submitButton || list.empty()) return;
        const std::string t = strcasecmp(list.c_str(), "any") == 0 ? "Submit to any cluster"
                              : list.empty()                       ? "Submit"
                                                                   : "Submit to\n" + list + " ";
        // This call turns the newline in the text into a line break, so the button reads "Submit
        // to" with the cluster names below it.
        XmString s = XmStringCreateLtoR(const_cast<char*>(t.c_str()), const_cast<char*>(XmFONTLIST_DEFAULT_TAG));
        XtVaSetValues(submitButton, XmNlabelString, s, nullptr);
        XmStringFree(s);
    }
};
WindowUi windowUi;

// Asks with count() first, so an unknown name is ignored and no null button is added to the map.
void sensitive(const char* button, bool s) {
    if (buttons.count(button)) XtSetSensitive(buttons[button], s);
}

// The checkpoint and restart rule on the shown step.
void manageCkpt() {
    if (!bld) return;
    BuilderStep& s = bld->step();
    // With checkpoint yes (1) or interval (2), except for job type code 2, the checkpoint dialog
    // can be opened and restart must be yes: a "no" is corrected in the step and in the toggles,
    // with a notice, and the "No" toggle is greyed. Otherwise the dialog is open only to a step
    // that starts from a checkpoint, and "No" becomes available again.
    Radio* restart = radioNamed(radios, "Restart");
    if ((s.checkpoint == 1 || s.checkpoint == 2) && s.jobTypeCode != 2) {
        sensitive("Ckpt", true);
        if (strcasecmp(s.restart.c_str(), "no") == 0) {
            if (restart) setRadio(*restart, 1);
            s.restart = "yes";
            infoDialogOn(builderForm, "Reset_restart",
                         "Because the values yes or interval for Checkpoint and no for Restart conflict, Restart has "
                         "been reset to yes.");
        }
        // Index 0 is the "No" toggle, by the order in which buildRows lists them.
        if (restart) XtSetSensitive(restart->widgets[0], False);
        return;
    }
    sensitive("Ckpt", strcasecmp(s.restartFromCkpt.c_str(), "yes") == 0);
    if (strcasecmp(s.restartFromCkpt.c_str(), "yes") != 0) hideDialog("ckpt");
    if (restart) XtSetSensitive(restart->widgets[0], True);
}

// Frees just the rows the model uses: 1 takes minimum, maximum and tasks per node; 2 minimum and
// total tasks; 3 total tasks and blocking; 4 the task geometry. Any other value, such as 0 for no
// model, greys them all. The node rows and radio rows must have been created, since a row in the
// table has no form widget before that.
void nodeModel(int m) {
    auto set = [](const char* name, bool s) {
        if (Row* r = rowNamed(nodeRows, name)) XtSetSensitive(r->form, s);
    };
    set("min_nodes", m == 1 || m == 2);
    set("max_nodes", m == 1);
    set("tasks_per_node", m == 1);
    set("total_tasks", m == 2 || m == 3);
    set("task_geometry", m == 4);
    if (Radio* b = radioNamed(nodeRadios, "Blocking")) XtSetSensitive(b->box, m == 3);
    if (m != 1 && m != 2 && m != 4 && blockingInteger) XtSetSensitive(blockingInteger, m == 3);
    if (bld) bld->setNodeModel(m);
}

// A serial job (0) has no use for nodes and network, so their buttons are greyed and their dialogs
// closed; a parallel one (1) frees the buttons. Any other code leaves them as they are.
void jobType(int t) {
    if (t == 0) {
        sensitive("Nodes", false);
        sensitive("Network", false);
        hideDialog("nodes");
        hideDialog("network");
    } else if (t == 1) {
        sensitive("Nodes", true);
        sensitive("Network", true);
    }
    // The core learns the type before manageCkpt runs, because the checkpoint rule reads the type
    // code back from the step.
    if (bld) bld->setJobType(t);
    manageCkpt();
}

// ---- applying the fields and showing a step

void applyRows(std::vector<Row>& rows) {
    // Lists and combo boxes are passed over because their choice has already reached the step.
    // Rows without a setter or without a widget are skipped too.
    for (Row& r : rows)
        if ((r.kind == Kind::Text || r.kind == Kind::Digits) && r.set && r.input) r.set(*bld, textOf(r.input));
}

bool multicluster() {
    return bld && !bld->config().localClusterName.empty();
}

// Hands one protocol's fields to the core. setNet comes first to name the protocol; the type is
// required, and without it the network dialog is opened with an error and 1 is returned, leaving
// the instances unset. pressEnter calls this for MPI and XCPI only, so everything that is not MPI
// is taken as XCPI.
int applyProtocol(Protocol& p) {
    bld->setNet(p.name);
    const std::string type = textOf(p.type);
    if (type.empty()) {
        showDialog("network");
        errorDialogOn(dialogs["network"],
                      cat(33, 228, "You must select or enter a value for the Adapter/Network Selection Box."));
        bld->foundErrors = true;
        return 1;
    }
    if (strcmp(p.name, "MPI") == 0) {
        bld->setMpiNetType(type);
        bld->setMpiInstances(textOf(p.instances));
    } else {
        bld->setXcpiNetType(type);
        bld->setXcpiInstances(textOf(p.instances));
    }
    return 0;
}

// Applies every field to the shown step.
int pressEnter() {
    // Starts with a clean error flag, so afterwards foundErrors speaks for this pass alone. Save
    // and Submit test it to decide whether to ask before going on. The return value is narrower:
    // it counts the protocols that lack a type. Resource rows are not applied here, as their
    // dialog's Save does that.
    bld->foundErrors = false;
    bld->setSawAll(false);
    for (Row& r : mainRows) {
        // Without multicluster these two rows were never created. They would read as empty, and
        // the setters would be called with nothing the user entered.
        if (strncmp(r.name, "Cluster", 7) == 0 && !multicluster()) continue;
        if ((r.kind == Kind::Text || r.kind == Kind::Digits) && r.set) r.set(*bld, textOf(r.input));
    }
    applyRows(reqRows);
    applyRows(prfRows);
    applyRows(limitRows);
    applyRows(nodeRows);
    if (blockingInteger) bld->setBlockingInteger(textOf(blockingInteger));
    int failed = 0;
    if (on(mpi.toggle)) failed += applyProtocol(mpi);
    if (on(xcpi.toggle)) {
        // The conflict is reported and flagged, yet both protocols are still applied, so the step
        // shows what the user asked for and the flag makes Submit ask first.
        if (on(mpi.toggle) && strcasecmp(bld->config().schedulerType.c_str(), "WQ_DEFAULT") == 0) {
            bld->say(30, 4, "%1$s: 7858-853 The default scheduler does not support multiple adapter requirements.\n",
                     {"xwaveq"});
            bld->foundErrors = true;
        }
        failed += applyProtocol(xcpi);
    }
    applyRows(ckptRows);
    bld->setSawAll(false);
    return failed;
}

void clearRows(std::vector<Row>& rows) {
    // Empties the widgets only; the step keeps its values until a setter runs. Rows without a
    // widget are skipped inside setTextOf.
    for (Row& r : rows) setTextOf(r.input, "");
}

// Turns every radio row off, then shows "Complete" for notification and "No" for checkpoint. Only
// the display changes: nothing is reported to the core, and a caller that wants these values in
// the step must set them there, as fieldDefaults does.
void defaultToggles() {
    for (auto* v : {&radios, &nodeRadios, &netRadios})
        for (Radio& r : *v) setRadio(r, -1);
    if (Radio* r = radioNamed(radios, "Notification")) setRadio(*r, 1);
    if (Radio* r = radioNamed(radios, "Checkpoint")) setRadio(*r, 0);
}

// Empties every field of the window and its dialogs.
void builderClear() {
    clearRows(mainRows);
    clearRows(reqRows);
    clearRows(prfRows);
    clearRows(limitRows);
    clearRows(nodeRows);
    clearRows(ckptRows);
    clearRows(parRows);
    clearRows(resourceRows);
    setTextOf(blockingInteger, "");
    if (mpi.shareToggle) XmToggleButtonSetState(mpi.shareToggle, False, False);
    clearProtocol(mpi);
    clearProtocol(xcpi);
    clearProtocol(pvm);
    if (scriptText) setTextOf(scriptText, "");
    // The adapter flags describe the fields just emptied, so they are reset along with them. Since
    // setFields begins with this function, whatever reads the flags after setFields sees what its
    // closing pressEnter left in them.
    bld->foundAdapter = 0;
    bld->convAdapter = bld->convZksUser = false;
    bld->setSawAll(false);
    defaultToggles();
}

// Copies the step's choices into the radio rows without calling their setters. The node model is
// the exception: it goes through nodeModel, which greys the rows to match and tells the core the
// same value again.
void setToggles() {
    const BuilderStep& s = bld->step();
    if (Radio* r = radioNamed(radios, "JobType")) setRadio(*r, s.jobTypeCode);
    if (Radio* r = radioNamed(radios, "Notification")) setRadio(*r, s.notification);
    if (Radio* r = radioNamed(radios, "Checkpoint")) setRadio(*r, s.checkpoint);
    // An unset restart is the parser's default, yes.
    if (Radio* r = radioNamed(radios, "Restart")) setRadio(*r, strcasecmp(s.restart.c_str(), "no") == 0 ? 0 : 1);
    // Three states: an empty text sets neither toggle (-1), "yes" gives 1 and any other word 0,
    // which are the values of the two toggles.
    if (Radio* r = radioNamed(radios, "SameNodes"))
        setRadio(*r, s.restartOnSameNodes.empty() ? -1 : strcasecmp(s.restartOnSameNodes.c_str(), "yes") == 0);
    if (Radio* r = radioNamed(radios, "RestartCkpt"))
        setRadio(*r, s.restartFromCkpt.empty() ? -1 : strcasecmp(s.restartFromCkpt.c_str(), "yes") == 0);
    if (Radio* r = radioNamed(nodeRadios, "node_model")) setRadio(*r, s.nodeModel);
    const int model = s.nodeModel;
    nodeModel(model);
    // Kind 0, blocking not given, is shown as "None", whose toggle has the value 1.
    if (Radio* r = radioNamed(nodeRadios, "Blocking")) setRadio(*r, s.blockingKind == 0 ? 1 : s.blockingKind);
}

// A resources text in the resource rows (names without case).
void showResources(const std::string& text) {
    // Splits the text into names and values and fills the rows that match. A resource that is not
    // configured has no row and is passed over. Other rows keep their text, so callers clear the
    // table first.
    for (const auto& [name, value] : resourceFields(text))
        for (Row& r : resourceRows)
            if (strcasecmp(r.name, name.c_str()) == 0) setTextOf(r.input, value);
}

void showProtocol(Protocol& p, const BuilderNet& n) {
    // An empty name means the step has no such network. The box then stays as clearProtocol left
    // it, off and greyed.
    if (n.name.empty() || !p.toggle) return;
    XmToggleButtonSetState(p.toggle, True, False);
    sensitizeProtocol(p, true);
    setTextOf(p.type, n.type);
    if (p.instances) setTextOf(p.instances, n.instances);
    for (Radio* r : p.radios) {
        for (size_t i = 0; i < r->toggles.size(); ++i) {
            // The toggle names carry the choice after their first underscore: "MPI_Not_Shared"
            // gives "Not_Shared", which matches the usage "not_shared" without regard to case. One
            // word can be held against usage, mode and level together because no word occurs in
            // two of them. Every toggle name in netRadios must contain an underscore, or this
            // pointer would be invalid.
            const std::string word = strchr(r->toggles[i].name, '_') + 1;
            const bool set = strcasecmp(word.c_str(), n.usage.c_str()) == 0 ||
                             strcasecmp(word.c_str(), n.mode.c_str()) == 0 ||
                             strcasecmp(word.c_str(), n.level.c_str()) == 0;
            XmToggleButtonSetState(r->widgets[i], set ? True : False, False);
        }
    }
}

// Shows the shown step in the fields, then applies them.
int setFields() {
    // Everything is emptied first, so a value that this step lacks does not linger from the step
    // shown before. The closing pressEnter runs all values through the setters once more, so the
    // checks of the core apply to a step read from a file as they do to typed text.
    builderClear();
    const BuilderStep& s = bld->step();
    auto show = [](std::vector<Row>& rows, const char* name, const std::string& v) {
        if (Row* r = rowNamed(rows, name)) setTextOf(r->input, v);
    };
    // A negative number means "not set" and is shown as an empty field, while 0 is a real value
    // and appears as "0".
    auto num = [](int v) { return v >= 0 ? std::to_string(v) : std::string(); };
    const std::pair<const char*, std::string> mains[] = {
        {"Executable", s.executable},
        {"Arguments", s.arguments},
        {"Stdin", s.input},
        {"Stdout", s.output},
        {"Stderr", s.error},
        {"Workdir", s.initialdir},
        {"NotifyUser", s.notifyUser},
        {"StartDate", s.startDate},
        {"StartTime", s.startTime},
        {"Priority", num(s.userPriority)},
        {"ImageSize", s.imageSize},
        {"Class", s.jobClass},
        {"AccountNo", s.accountNo},
        {"Environment", s.environment},
        {"Shell", s.shell},
        {"StepName", s.stepName},
        {"Depend", s.dependency},
        {"Comment", s.comment},
        {"Hold", s.hold},
        {"Group", s.group},
        {"NodeUsage", s.nodeUsage},
        {"BulkXfer", s.bulkxfer},
        {"CopyEnvironment", s.envCopy},
        {"Rset", s.rset},
    };
    for (const auto& [name, v] : mains) show(mainRows, name, v);
    static const char* const pages[] = {" ", "Yes", "Mandatory", "No"};
    // The array index is the stored code, the reverse of the mapping in the LargePage row's
    // setter: code 2 shows "Mandatory". A code outside the range leaves the field blank.
    if (s.largePage >= 0 && s.largePage <= 3) show(mainRows, "LargePage", pages[s.largePage]);
    if (multicluster()) {
        // The main window has room for one pair of files and shows the first. The rest of the list
        // appears in the dialog behind "More".
        show(mainRows, "ClusterInput", s.clusterInputFiles.empty() ? "" : s.clusterInputFiles[0]);
        show(mainRows, "ClusterOutput", s.clusterOutputFiles.empty() ? "" : s.clusterOutputFiles[0]);
    }
    // Relies on buildRows pushing the attribute rows first and in the order of the attribute
    // index. The free-text Requirement and Preference rows follow after them and are filled by
    // name below.
    for (int a = 0; a < kAttrCount; ++a) {
        reqRows[a].input ? setTextOf(reqRows[a].input, s.req[a]) : void();
        prfRows[a].input ? setTextOf(prfRows[a].input, s.prf[a]) : void();
    }
    show(reqRows, "Requirement", s.reqText);
    show(prfRows, "Preference", s.prfText);
    const std::pair<const char*, std::string> limits[] = {
        {"cpu_limit", s.cpuLimit},        {"data_limit", s.dataLimit},
        {"core_limit", s.coreLimit},      {"rss_limit", s.rssLimit},
        {"file_limit", s.fileLimit},      {"stack_limit", s.stackLimit},
        {"job_cpu_limit", s.jobCpuLimit}, {"wall_clock_limit", s.wallClockLimit},
    };
    for (const auto& [name, v] : limits) show(limitRows, name, v);
    show(ckptRows, "ckpt_file", s.ckptFile);
    show(ckptRows, "ckpt_dir", s.ckptDir);
    show(ckptRows, "ckpt_exec_dir", s.ckptExecuteDir);
    show(ckptRows, "ckpt_time_limit", s.ckptTimeLimit);
    show(nodeRows, "min_nodes", num(s.minNodes));
    show(nodeRows, "max_nodes", num(s.maxNodes));
    show(nodeRows, "tasks_per_node", s.tasksPerNode);
    show(nodeRows, "total_tasks", s.totalTasks);
    show(nodeRows, "task_geometry", s.taskGeometry);
    setTextOf(blockingInteger, s.blocking);
    show(parRows, "min_processors", num(s.minProcessors));
    show(parRows, "max_processors", num(s.maxProcessors));
    show(parRows, "parallel_path", s.parallelPath);
    // The resources text in the resource rows.
    showResources(s.resources);
    setToggles();
    if (mpi.shareToggle) XmToggleButtonSetState(mpi.shareToggle, s.mpiXcpi ? True : False, False);
    showProtocol(mpi, s.mpi);
    showProtocol(xcpi, s.xcpi);
    showProtocol(pvm, s.pvm);
    return pressEnter();
}

// ---- the commands

void clearFields() {
    // Empties the widgets, then the shown step, then draws the toggles from the emptied step. The
    // toggles come last so that they show the core's own values for a cleared step.
    builderClear();
    bld->clearStep();
    setToggles();
}

void fieldDefaults() {
    // A readable skeleton file replaces all built-in defaults. When it cannot be read the user is
    // told and the built-in values below are used; with no skeleton file named they are used
    // without a message.
    const std::string skel = shell::skelFile();
    if (!skel.empty()) {
        if (bld->restoreDefaults(skel)) {
            setFields();
            return;
        }
        bld->say(33, 223, "7846-144 Cannot read the default file, %1$s.\n", {skel});
    }
    for (const char* name : {"Stdin", "Stdout", "Stderr"})
        if (Row* r = rowNamed(mainRows, name)) {
            // Changing a widget from the program does not call the row's setter, so each default
            // is written twice, once for the eye and once for the step.
            setTextOf(r->input, "/dev/null");
            r->set(*bld, "/dev/null");
        }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd))
        if (Row* r = rowNamed(mainRows, "Workdir")) {
            setTextOf(r->input, cwd);
            r->set(*bld, cwd);
        }
    if (Row* r = rowNamed(mainRows, "NotifyUser")) {
        const std::string who = bld->config().userName + "@" + bld->config().hostName;
        setTextOf(r->input, who);
        r->set(*bld, who);
    }
    defaultToggles();
    bld->setNotification(1);
    bld->step().checkpoint = 0;
    bld->setSameNodes(-1);
    bld->setRestartCkpt(-1);
    bld->setNodeModel(0);
    bld->step().bulkxfer.clear();
    // Drawn last, from the step, so the rows agree with the values just stored, and nodeModel(0)
    // greys the node rows that need a model.
    setToggles();
}

void save() {
    // Proposes the last file used. Failing that, and unless the job type code is 1, the
    // executable's name with ".cmd" added: "/u/prog" gives "/u/prog.cmd". With neither, the box
    // starts without a name.
    std::string proposed = keepFileId;
    if (proposed.empty() && bld->step().jobTypeCode != 1) {
        const std::string exec = textOf(rowNamed(mainRows, "Executable")->input);
        if (!exec.empty()) proposed = exec + ".cmd";
    }
    // Applied before the file prompt opens, so its result in foundErrors waits there until the
    // user has picked a name and `write` looks at it.
    pressEnter();
    fileThen(builderShell, "save", cat(34, 46, "Save").c_str(), proposed, [](const std::string& path) {
        keepFileId = path;
        // The steps nest because no dialog waits: each question gets the rest of the work as its
        // "yes" action. An existing file asks about overwriting first, then errors ask about
        // saving, then the job is written. The path is captured by value, as the callback that
        // received it has long returned when an answer comes.
        auto write = [path] {
            auto really = [path] { bld->saveJob(path, false); };
            // When prompting is switched off the job is saved in spite of errors. The flag is
            // cleared on both ways, so the next command starts without old errors.
            if (bld->foundErrors && shell::prompting()) {
                bld->foundErrors = false;
                askThen("verify", cat(34, 64, "Continue Save"),
                        cat(34, 38, "Errors occurred during creation of cmd file.  Do you really want to save it?"),
                        really);
                return;
            }
            bld->foundErrors = false;
            really();
        };
        if (access(path.c_str(), R_OK) == 0) {
            askThen("attention", cat(34, 101, "Attention"),
                    cat(34, 33, "Attention! File already exists.  Overwrite it?"), write);
            return;
        }
        write();
    });
}

void restoreFromFile() {
    fileThen(
        builderShell, "restore", cat(34, 47, "Restore from File").c_str(), keepFileId, [](const std::string& path) {
            // The window and the steps are emptied before the file is read, so nothing of the old
            // job mixes with the new one. It also means the former job is gone when reading fails;
            // the window is then left cleared with an error dialog on it.
            builderClear();
            bld->freshSteps();
            if (bld->restore(path)) {
                keepFileId = path;
                setFields();
                // Looked at after setFields, since that is when the network boxes show whether the
                // file had a network of its own. If it did, the adapter requirement is only
                // reported as ignored; if not, the user chooses how to convert it.
                if (bld->convZksUser && bld->foundAdapter == 1) {
                    if (on(mpi.toggle) || on(xcpi.toggle))
                        bld->say(33, 229,
                                 "XEMSG150  The Adapter %1$s in the \"Requirements\" line is ignored because there is "
                                 "already a network keyword in the job cmd file.\n",
                                 {"zks_user"});
                    else
                        confirmZksUser();
                }
                note("RESTORED", path + " " + std::to_string(bld->stepCount()));
                return;
            }
            clearFields();
            errorDialogOn(builderForm, "Error reading input file, " + path + ".");
        });
}

// Runs the submit command for a file; a temporary file is removed when the
// command ends. The job list is refreshed after the last pending submit.
void submitFile(const std::string& path, bool temporary) {
    ++pendingSubmits;
    bld->say(33, 99, "Submitting %1$s\n", {path});
    shell::run({"wqsubmit", path}, [path, temporary] {
        // The path is captured by value, because the command ends long after this function has
        // returned. A file the user picked is never removed; only the builder's own temporary one
        // is.
        if (temporary) unlink(path.c_str());
        if (--pendingSubmits == 0) shell::refreshJobs();
    });
}

void submit() {
    // Text typed but not yet confirmed with Return becomes part of the job that is written.
    pressEnter();
    std::string path;
    for (int i = 0;; ++i) {
        path = "/tmp/BLD" + std::to_string(getpid()) + "." + std::to_string(i) + ".cmd";
        if (access(path.c_str(), F_OK) != 0) break;
    }
    if (!bld->saveJob(path, true)) return;
    auto really = [path] {
        // The job's own cluster list decides, not the monitor's.
        const char* old = getenv("WQ_CLUSTER_LIST");
        const std::string before = old ? old : "";
        const bool had = old != nullptr;
        if (!bld->first().clusterList.empty()) unsetenv("WQ_CLUSTER_LIST");
        // The variable is put back right after this call, so the command must have been started,
        // with its copy of the environment, by the time shell::run returns. Nothing here waits for
        // it to end.
        submitFile(path, true);
        if (had) setenv("WQ_CLUSTER_LIST", before.c_str(), 1);
    };
    if (bld->foundErrors) {
        bld->foundErrors = false;
        askThen("verify", cat(34, 63, "Continue Submit"),
                cat(34, 37, "Errors occurred during creation of cmd file.  Continue submit with errors?"), really);
        return;
    }
    really();
}

void view() {
    if (viewFile.empty()) {
        char t[] = "/tmp/xwaveq_XXXXXX";
        const int fd = mkstemp(t);
        if (fd < 0) {
            bld->say(33, 306, "7846-123 Unable to create a temporary file.\n");
            bld->say(33, 226, "7846-147 Cannot View this job.\n");
            return;
        }
        close(fd);
        viewFile = t;
    }
    // Applied first, so the view includes text that was typed and not yet confirmed.
    pressEnter();
    if (!bld->saveJob(viewFile, true)) return;
    std::ifstream in(viewFile);
    if (!in) {
        bld->say(33, 226, "7846-147 Cannot View this job.\n");
        return;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(viewFile.c_str());
    textPopup("view", cat(34, 93, "View the Entire Job").c_str(), text);
}

// Takes the windows down without destroying anything. The steps and the fields survive, and the
// next buildJob shows the same job again.
void closeAll() {
    for (const char* d : {"nodes", "network", "limits", "preferences", "requirements"}) hideDialog(d);
    if (scriptText) XtPopdown(shellOf(scriptText));
    XtPopdown(builderShell);
}

// ---- steps

void stepNote() {
    note("STEP", std::to_string(bld->stepNum()) + " " + std::to_string(bld->stepCount()));
}

void addStep() {
    // The order matters: pressEnter stores the typed text in the step being left, and only then
    // may the fields be emptied and the new step made current. Done the other way round, the text
    // would be lost or land in the new step.
    pressEnter();
    builderClear();
    bld->addStep();
    setToggles();
    stepNote();
}
void addFirstStep() {
    pressEnter();
    builderClear();
    bld->addFirstStep();
    stepNote();
}
void deleteStep() {
    // The fields are not applied, since the step they belong to is about to go. setFields then
    // shows whichever step the core has made current.
    askThen("warning", cat(34, 101, "Attention"), cat(34, 27, "Do you really want to delete this step?"), [] {
        builderClear();
        bld->deleteStep();
        setFields();
        stepNote();
    });
}
void nextStep() {
    // Step numbers count from 1 while go() counts from 0. From step 2 of 5, go(2) therefore shows
    // step 3. The limit is checked before pressEnter, so at the last step nothing is applied.
    if (bld->stepNum() >= bld->stepCount()) return errorDialogOn(builderForm, cat(34, 28, "This is the last step"));
    pressEnter();
    bld->go(bld->stepNum());
    setFields();
    stepNote();
}
void previousStep() {
    if (bld->stepNum() <= 1) return errorDialogOn(builderForm, cat(34, 29, "This is the first step"));
    pressEnter();
    // Two less than the shown number, for the same reason: from step 3, go(1) shows step 2.
    bld->go(bld->stepNum() - 2);
    setFields();
    stepNote();
}
void lastStep() {
    if (bld->stepNum() >= bld->stepCount())
        return infoDialogOn(builderForm, "last_step", cat(34, 31, "This is the last step."));
    bld->go(bld->stepCount() - 1);
    setFields();
    stepNote();
}
void getStep() {
    promptThen("get_step", cat(34, 49, "Get Step").c_str(), "Step number:", "", [](const std::string& t) {
        const long n = leadingInt(t);
        // Checked in the user's counting, from 1 to the number of steps, before 1 is taken off for
        // go().
        if (n < 1 || n > bld->stepCount())
            return errorDialogOn(builderForm, cat(34, 30, "Step Number is out of range."));
        if (n == 1) pressEnter();
        bld->go(static_cast<int>(n - 1));
        setFields();
        stepNote();
    });
}
void whatStep() {
    infoDialogOn(builderForm, "num_step",
                 cat(34, 26, "Currently displaying Step # %1$d", {std::to_string(bld->stepNum())}));
}
void newJob() {
    askThen("warning", cat(34, 101, "Attention"),
            cat(34, 32, "The current job will not be automatically saved. Continue?"), [] {
                // The new, single step must exist before clearFields runs, because that clears
                // whichever step is current and draws the toggles from it.
                bld->freshSteps();
                clearFields();
                stepNote();
            });
}
void setJobName() {
    // The prompt starts with the name held by the first step, whichever step is shown.
    promptThen("job_name", cat(34, 48, "Set Job Name").c_str(), "Job name:", bld->first().jobName,
               [](const std::string& t) { bld->setJobName(t); });
}

// ---- the script window

void scriptWindow() {
    // Built on first use and kept; later openings only refill it and pop it up. A null scriptText
    // also tells builderClear and closeAll that there is no such window yet.
    if (!scriptText) {
        Widget sh = XtVaCreatePopupShell("script", topLevelShellWidgetClass, shell::top(), XmNtitle, "Job Script",
                                         XmNgeometry, "680x432+485+190", nullptr);
        Widget form = XtVaCreateManagedWidget("script", xmFormWidgetClass, sh, nullptr);
        Widget actions =
            XtVaCreateManagedWidget("actions", xmRowColumnWidgetClass, form, XmNorientation, XmHORIZONTAL,
                                    XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
        Widget l = label(form, "label", "Job Script Contents");
        XtVaSetValues(l, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
        Arg a[3];
        XtSetArg(a[0], XmNeditMode, XmMULTI_LINE_EDIT);
        XtSetArg(a[1], XmNrows, 20);
        XtSetArg(a[2], XmNcolumns, 80);
        scriptText = XmCreateScrolledText(form, const_cast<char*>("text_w"), a, 3);
        XtVaSetValues(XtParent(scriptText), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, l, XmNbottomAttachment,
                      XmATTACH_WIDGET, XmNbottomWidget, actions, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                      XmATTACH_FORM, nullptr);
        XtManageChild(scriptText);
        pushButton(actions, "Ok", "Ok", keep([] {
                       const std::string t = textOf(scriptText);
                       // An empty text is not taken as a wish to remove the script: Ok then
                       // changes nothing.
                       if (t.empty()) return;
                       std::vector<std::string> lines;
                       std::istringstream in(t);
                       // Reading a line drops its newline and this puts it back, so the stored
                       // lines can simply be joined again. "a\nb" becomes "a\n" and "b\n": the
                       // last line gains a newline if it had none.
                       for (std::string l2; std::getline(in, l2);) lines.push_back(l2 + "\n");
                       if (!bld->first().scriptLines.empty())
                           bld->say(33, 111, "Current job script has been changed.\n");
                       else
                           bld->say(33, 112, "Job script has been created.\n");
                       bld->first().scriptLines = lines;
                   }));
        pushButton(actions, "Close", "Close", keep([] { XtPopdown(shellOf(scriptText)); }));
        pushButton(actions, "Get", "Get", keep([] {
                       promptThen("get_script", cat(34, 50, "Get Script File").c_str(), "Script file:", "",
                                  [](const std::string& p) {
                                      std::ifstream in(p);
                                      std::string all, l2;
                                      while (std::getline(in, l2)) all += l2 + "\n";
                                      // A file that cannot be opened and one that is empty end up
                                      // the same here, and the text already in the window stays.
                                      if (all.empty()) {
                                          bld->say(33, 227, "7846-148 No input to append from script file %1$s.\n",
                                                   {p});
                                          return;
                                      }
                                      // Replaces the window's text only. The job takes it over
                                      // when Ok is pressed.
                                      setTextOf(scriptText, all);
                                  });
                   }));
        helpButton(actions, 137);
    }
    std::string all;
    for (const std::string& l : bld->first().scriptLines) all += l;
    // With no script in the job the window keeps the text it had, for instance text typed earlier
    // and not confirmed with Ok, unless builderClear has emptied it since.
    if (!all.empty()) setTextOf(scriptText, all);
    XtPopup(shellOf(scriptText), XtGrabNone);
    shell::reportLater(shellOf(scriptText));
}

// ---- cluster files and selection

struct ClusterFiles {
    // One dialog for input files and one for output files, told apart by this flag, which selects
    // the step's list, the main row and the labels. Each pair in `rows` holds the local name at
    // the left and the remote one at the right. The form stays null until the dialog is first
    // opened.
    bool input;
    const char* shellName;
    const char* title;
    Widget form = nullptr, left = nullptr, right = nullptr;
    std::vector<std::pair<Widget, Widget>> rows = {};
};
ClusterFiles clusterIn{true, "clinfile", "Cluster Input Files"}, clusterOut{false, "cloutfile", "Cluster Output Files"};

void setClusterRow(ClusterFiles& c, size_t index, const std::string& entry);

void WindowUi::clusterFileChanged(bool input, const std::string& entry) {
    // Keeps the dialog's first row equal to the main window's field. Before the dialog has been
    // built there is nothing to update, as clusterFiles fills it from the step when it opens.
    ClusterFiles& c = input ? clusterIn : clusterOut;
    if (c.form) setClusterRow(c, 0, entry);
}

void addClusterRow(ClusterFiles& c) {
    // The widget names follow the row count, so the first pair is "l1" and "r1". Rows are added
    // and never removed, which keeps the names distinct.
    const std::string n = std::to_string(c.rows.size() + 1);
    Widget l = XtVaCreateManagedWidget(("l" + n).c_str(), xmTextFieldWidgetClass, c.left, XmNcolumns, 30, nullptr);
    Widget r = XtVaCreateManagedWidget(("r" + n).c_str(), xmTextFieldWidgetClass, c.right, XmNcolumns, 30, nullptr);
    c.rows.emplace_back(l, r);
}

void setClusterRow(ClusterFiles& c, size_t index, const std::string& entry) {
    while (c.rows.size() <= index) addClusterRow(c);
    // The entry is cut at the first comma or blank: "/a/in,/b/in" puts "/a/in" at the left and
    // "/b/in" at the right. Without a separator the whole entry goes to the left and the right
    // stays empty. Missing rows are added above, so any index is allowed.
    const size_t cut = entry.find_first_of(", ");
    setTextOf(c.rows[index].first, entry.substr(0, cut));
    setTextOf(c.rows[index].second, cut == std::string::npos ? "" : entry.substr(cut + 1));
}

void saveClusterFiles(ClusterFiles& c) {
    std::vector<std::string>& list = c.input ? bld->step().clusterInputFiles : bld->step().clusterOutputFiles;
    list.clear();
    for (auto& [l, r] : c.rows) {
        const std::string lt = textOf(l), rt = textOf(r);
        // Blank rows are gaps, not errors, so the user may leave some between filled ones. Only a
        // row with one side filled is refused.
        if (lt.empty() && rt.empty()) continue;
        if (lt.empty() || rt.empty()) {
            errorDialogOn(c.form,
                          "7846-128 Full path names for both local and remote files must be specified for Cluster "
                          "input file or Cluster output file.");
            return;
        }
        // Joined with the comma at which setClusterRow splits, so a pair comes back unchanged when
        // the dialog is next opened.
        list.push_back(lt + "," + rt);
        setTextOf(l, "");
        setTextOf(r, "");
    }
    // Shows the first pair in the main window as well, which is the field pressEnter will read.
    if (!list.empty())
        if (Row* row = rowNamed(mainRows, c.input ? "ClusterInput" : "ClusterOutput")) setTextOf(row->input, list[0]);
    XtUnmanageChild(c.form);
}

void clusterFiles(ClusterFiles& c) {
    // The main window's field is applied before the list is read, so a file typed there and not
    // yet confirmed appears in the dialog's first row.
    if (Row* row = rowNamed(mainRows, c.input ? "ClusterInput" : "ClusterOutput")) row->set(*bld, textOf(row->input));
    const std::vector<std::string>& list = c.input ? bld->step().clusterInputFiles : bld->step().clusterOutputFiles;
    if (!c.form) {
        Dialog d = makeDialog(c.shellName, c.title, nullptr);
        c.form = d.form;
        XtVaSetValues(d.work, XmNorientation, XmHORIZONTAL, nullptr);
        c.left = XtVaCreateManagedWidget("lrowcolumn", xmRowColumnWidgetClass, d.work, nullptr);
        c.right = XtVaCreateManagedWidget("rrowcolumn", xmRowColumnWidgetClass, d.work, nullptr);
        label(c.left, "llabel", c.input ? "Copy from local file" : "Copy to local file");
        label(c.right, "rlabel", c.input ? "... to remote file" : "... from remote file");
        // At least ten rows, more when the step already has more entries: three entries give 10
        // rows, twelve give 12.
        const size_t n = std::max<size_t>(10, list.size());
        for (size_t i = 0; i < n; ++i) addClusterRow(c);
        // Points at one of the two objects of namespace scope, so the buttons may keep it for the
        // life of the process.
        ClusterFiles* cp = &c;
        pushButton(d.actions, "Close", "Close", keep([cp] { saveClusterFiles(*cp); }));
        pushButton(d.actions, "Add_Row", "Add a row", keep([cp] { addClusterRow(*cp); }));
        pushButton(d.actions, "Cancel", "Cancel", keep([cp] { XtUnmanageChild(cp->form); }));
        helpButton(d.actions, c.input ? 269 : 268);
    }
    // Every row is written again, with an empty text past the end of the list. Text left behind by
    // an earlier Cancel therefore does not reappear.
    for (size_t i = 0; i < c.rows.size(); ++i) setClusterRow(c, i, i < list.size() ? list[i] : "");
    showDialog(c.shellName);
}

// The cluster selection: `done` gets the chosen list.
void clusterSelect(Widget parent, std::function<void(const std::string&)> done) {
    Widget d = XmCreateFormDialog(parent, const_cast<char*>("cluster_select"), nullptr, 0);
    XtVaSetValues(XtParent(d), XmNtitle, "Select cluster", nullptr);
    Widget col = XtVaCreateManagedWidget("cluster_select_frame", xmRowColumnWidgetClass, d, nullptr);
    label(col, "cluster_select_label", "Select one or more clusters or any");
    Widget box = XtVaCreateManagedWidget("cluster_select_box", xmRowColumnWidgetClass, col, nullptr);
    auto* toggles = new std::vector<Widget>();
    std::vector<std::string> names = bld->config().clusterNames;
    // At most ten configured names are offered, with "any" after them, so the box has no more than
    // eleven toggles.
    if (names.size() > 10) names.resize(10);
    names.push_back("any");
    for (const std::string& n : names)
        toggles->push_back(XtVaCreateManagedWidget(n.c_str(), xmToggleButtonWidgetClass, box, nullptr));
    Widget actions =
        XtVaCreateManagedWidget("actions", xmRowColumnWidgetClass, col, XmNorientation, XmHORIZONTAL, nullptr);
    pushButton(actions, "Ok", "Ok", keep([d, toggles, done] {
                   std::string list;
                   // The widget names are the cluster names. Each chosen one is added with a blank
                   // after it, so two give "alpha beta ". "any" is last in the row and replaces
                   // whatever was gathered before it. With nothing chosen `done` gets an empty
                   // list.
                   for (Widget t : *toggles)
                       if (XmToggleButtonGetState(t)) {
                           if (strcmp(XtName(t), "any") == 0) {
                               list = "any";
                               break;
                           }
                           list += std::string(XtName(t)) + " ";
                       }
                   delete toggles;
                   XtDestroyWidget(XtParent(d));
                   done(list);
               }));
    pushButton(actions, "Cancel", "Cancel", keep([d] { XtUnmanageChild(d); }));
    helpButton(actions, 265);
    XtManageChild(d);
    shell::reportLater(d);
}

// ---- choice lists

std::vector<std::string> lines(const std::string& text) {
    // A closing newline adds no empty line at the end, so an empty text gives no lines and a
    // single line gives one. classChoices relies on that count.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The class names of "wqclass -l": the word after the label on the line
// that follows each rule of "=" signs.
std::vector<std::string> classNamesOf(const std::string& listing) {
    std::vector<std::string> names;
    const std::vector<std::string> all = lines(listing);
    // Stops one short of the end, because each rule of signs is read together with the line after
    // it.
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        if (all[i].compare(0, 10, "==========") != 0) continue;
        const std::string& next = all[i + 1];
        // The first 22 columns hold the label. A line that ends within them has no name and is
        // skipped, which also keeps substr in range. What follows is cut to its first word, so
        // padding and further columns do not matter.
        if (next.size() <= 22) continue;
        std::istringstream w(next.substr(22));
        std::string name;
        if (w >> name) names.push_back(name);
    }
    return names;
}

void showClassChoices(const std::vector<std::string>& names) {
    chooseThen(
        builderShell, "class_select", cat(34, 71, "List of Classes").c_str(), cat(34, 72, "Class Selections").c_str(),
        names, false,
        [](const std::string& t) {
            // Only the text before the first blank is taken: "small batch" sets "small". The field
            // alone changes here; the step gets the class when the fields are applied.
            if (Row* r = rowNamed(mainRows, "Class")) setTextOf(r->input, t.substr(0, t.find(' ')));
        },
        "Details",
        [](const std::string& t) {
            const std::string cls = t.substr(0, t.find(' '));
            auto none = [] { bld->say(33, 224, "7846-145 Could not get details for the selected class.\n"); };
            if (cls.empty()) {
                none();
                return;
            }
            // Error output is merged in, so a complaint of the command appears as the details.
            // Only a command that prints nothing at all leads to the message.
            shell::collect(shellLine({"wqclass", "-l", cls}, "2>&1"), [none](std::string details) {
                if (details.empty()) {
                    none();
                    return;
                }
                textPopup("class_details", cat(34, 92, "Class Details").c_str(), details);
            });
        });
}

// The class list comes from wqclass, read as it comes: the builder goes on
// answering while the central manager is slow.
void classChoices() {
    shell::collect(shellLine({"wqclass"}), [](std::string brief) {
        // The short listing only answers whether there are classes at all: with one line or none
        // there is nothing to choose. The names come from the long listing, asked for once the
        // first command has finished.
        if (lines(brief).size() <= 1) {
            bld->say(33, 225, "7846-146 No Class Choices are available\n");
            return;
        }
        shell::collect(shellLine({"wqclass", "-l"}),
                       [](std::string listing) { showClassChoices(classNamesOf(listing)); });
    });
}

// The Features and Pool rows' "Choices" of the requirements (or
// preferences) dialog.
void attrChoices(std::vector<Row>* rows, const char* rowName, bool pools) {
    const std::vector<std::string>& items = pools ? bld->config().pools : bld->config().features;
    // The address of the table tells which dialog asked, so the caller must pass reqRows or
    // prfRows themselves and not a copy.
    Widget on = dialogs[rows == &reqRows ? "requirements" : "preferences"];
    if (items.empty()) {
        infoDialogOn(on, pools ? "Configured Pools" : "Configured Features",
                     pools ? cat(34, 35, "There are no configured Pool choices available.")
                           : cat(34, 34, "There are no configured Feature choices available."));
        return;
    }
    const std::string name = rowName;
    const std::string title = pools ? cat(34, 77, "List of Pools") : cat(34, 75, "List of Features");
    const std::string listLabel = pools ? cat(34, 78, "Configured Pools") : cat(34, 76, "Configured Features");
    chooseThen(on, pools ? "pools" : "features", title.c_str(), listLabel.c_str(), items, true,
               [rows, name](const std::string& t) {
                   // The row is looked up again when the choice is made, and only its text is set.
                   // The requirement or preference follows at the next apply.
                   if (Row* r = rowNamed(*rows, name.c_str())) setTextOf(r->input, t);
               });
}

// ---- MCM options

std::vector<Radio> mcmRadios;

void mcmOptions() {
    // Built on first use. The test uses count(), since a lookup with [] would add a null entry and
    // make the dialog seem built.
    if (!dialogs.count("mcmopts")) {
        // The values run through all three rows, 0 to 7, because they share one setter: 1 is
        // memory affinity preferred, 4 adapter affinity preferred, 7 accumulate. The table is
        // assigned before any toggle is made and not again, as the toggles keep the rows'
        // addresses.
        mcmRadios = {
            {"MCM_MEM",
             "Memory Affinity",
             {{"MCM_MEM_REQ", "Required", 0}, {"MCM_MEM_PREF", "Preferred", 1}, {"MCM_MEM_NONE", "None", 2}},
             [](int v) { bld->setMcm(v); }},
            {"MCM_FLP",
             "Adapter Affinity",
             {{"MCM_FLP_REQ", "Required", 3}, {"MCM_FLP_PREF", "Preferred", 4}, {"MCM_FLP_NONE", "None", 5}},
             [](int v) { bld->setMcm(v); }},
            {"MCM_ALLOC",
             "Allocation",
             {{"MCM_DISTRIBUTE", "Distribute", 6}, {"MCM_ACCUMULATE", "Accumulate", 7}},
             [](int v) { bld->setMcm(v); }},
        };
        Dialog d = makeDialog("mcmopts", "MCM options", nullptr);
        XtVaSetValues(d.work, XmNorientation, XmHORIZONTAL, nullptr);
        for (Radio& r : mcmRadios) createRadio(d.work, r, false);
        closeButton(d, "mcmopts");
        helpButton(d.actions, 273);
    }
    if (mcmButton) XtSetSensitive(mcmButton, True);
    const BuilderStep& st = bld->step();
    // Redrawn at each opening, as the shown step may have changed since the last one.
    setRadio(mcmRadios[0], st.mcmMem);
    setRadio(mcmRadios[1], st.mcmFlp);
    setRadio(mcmRadios[2], st.mcmAlloc);
    showDialog("mcmopts");
}

// ---- the geometry editor

void geometryEditor(int nodes) {
    // The number of input rows depends on the answer just given, so the previous editor is
    // destroyed and a new one is made. makeDialog then puts the new form under the same name.
    Widget old = dialogs["tgeometry"];
    if (old) XtDestroyWidget(XtParent(old));
    Dialog d = makeDialog("tgeometry", "Custom Geometry: Enter Task IDs", nullptr);
    auto* rows = new std::vector<Widget>();
    for (int i = 1; i <= nodes; ++i) {
        const std::string n = "Node " + std::to_string(i);
        Widget f =
            XtVaCreateManagedWidget(n.c_str(), xmRowColumnWidgetClass, d.work, XmNorientation, XmHORIZONTAL, nullptr);
        label(f, "label", n);
        rows->push_back(XtVaCreateManagedWidget("input", xmTextFieldWidgetClass, f, nullptr));
    }
    Widget form = d.form;
    pushButton(
        d.actions, "Save", "Save", keep([rows, form] {
            std::string text = "{";
            // One flag per task ID over all nodes, grown as larger IDs appear. It finds an ID
            // given twice, on the same node or on two, and later tells which IDs are missing.
            std::vector<bool> seen;
            long largest = -1;
            size_t count = 0;
            for (size_t j = 0; j < rows->size(); ++j) {
                std::string t = textOf((*rows)[j]);
                if (t.find_first_of("0123456789") == std::string::npos)
                    return errorDialogOn(form, "7846-163 A task ID is needed for Node " + std::to_string(j + 1) + ".");
                // Commas become blanks, so "0,1", "0 1" and "0, 1" all read as the same two IDs.
                for (char& c : t)
                    if (c == ',') c = ' ';
                std::istringstream in(t);
                std::string ids;
                for (std::string w; in >> w;) {
                    const long id = std::strtol(w.c_str(), nullptr, 10);
                    if (id < 0) continue;
                    if (static_cast<size_t>(id) >= seen.size()) seen.resize(static_cast<size_t>(id) + 1);
                    if (seen[static_cast<size_t>(id)])
                        return errorDialogOn(form, "7846-164 Task ID " + std::to_string(id) + " on Node " +
                                                       std::to_string(j + 1) + " is a duplicate.");
                    seen[static_cast<size_t>(id)] = true;
                    largest = std::max(largest, id);
                    ++count;
                    ids += (ids.empty() ? "" : ",") + std::to_string(id);
                }
                text += "(" + ids + ")";
            }
            text += "}";
            // IDs must run from 0 without gaps. Duplicates were refused above, so this holds
            // exactly when the count is one more than the largest ID. "0,2" and "1" give 3 IDs
            // with largest 2 and become "{(0,2)(1)}". "0,3" and "1" give 3 IDs with largest 3; 3
            // is not 4, and "2" is named as missing.
            if (static_cast<long>(count) != largest + 1) {
                std::string missing;
                for (long i = 0; i <= largest; ++i)
                    if (!seen[static_cast<size_t>(i)]) missing += std::to_string(i) + " ";
                return errorDialogOn(form, "7846-165 These task IDs are missing from the specified range: " + missing);
            }
            if (Row* r = rowNamed(nodeRows, "task_geometry")) setTextOf(r->input, text);
            // Field and step are both set, because writing the field does not call its setter. The
            // form closes only here, so after an error the entries stay for correction.
            bld->setTaskGeometry(text);
            XtUnmanageChild(form);
        }));
    pushButton(d.actions, "Cancel", "Cancel", keep([form] { XtUnmanageChild(form); }));
    helpButton(d.actions, 208);
    showDialog("tgeometry");
}

void setGeometry() {
    promptThen("geometry_nodes", cat(34, 105, "Nodes for Custom Geometry").c_str(), "Number of nodes:", "",
               [](const std::string& t) { geometryEditor(static_cast<int>(leadingInt(t))); });
}

// ---- after a restore: an adapter requirement to convert

void confirmZksUser() {
    chooseThen(builderShell, "adapt2net", cat(34, 69, "Conversion Instructions").c_str(),
               cat(34, 70, "Convert Adapter=='zks_user' to:").c_str(),
               {"network.MPI", "network.XCPI", "Nothing; Ignore it"}, true, [](const std::string& t) {
                   // "Nothing; Ignore it" ends here, with the step left as it is.
                   if (t != "network.MPI" && t != "network.XCPI") return;
                   bld->say(33, 113,
                            "The information in the Network window is generated from the Adapter %1$s in the "
                            "\"Requirements\" line.\n",
                            {"zks_user"});
                   bld->setNetwork(t == "network.MPI" ? 0 : 1, "sxa0,us", "file");
                   // The core has changed the step on its own, so all fields are drawn again to
                   // show the new network.
                   setFields();
               });
}

// ---- building the window

// The configured groups, then the blank entry.
std::vector<const char*> groupEntries() {
    // The rows keep plain pointers, so each name gets a copy of its own that is never freed.
    std::vector<const char*> v;
    for (const std::string& g : bld->config().groups) v.push_back(strdup(g.c_str()));
    v.push_back(" ");
    return v;
}

void buildRows() {
    using B = Builder;
    // Turns a member function of the Builder into the setter type the tables hold. Rows that need
    // more than one plain call, such as Workdir and LargePage, write their own function.
    auto t = [](void (B::*f)(const std::string&)) -> TextSetter {
        return [f](Builder& b, const std::string& v) { (b.*f)(v); };
    };
    // The order here is the order on the screen and also the order in which pressEnter applies the
    // fields.
    mainRows = {
        {"Executable", "Executable", Kind::Text, t(&B::setExecutable)},
        {"Arguments", "Arguments", Kind::Text, t(&B::setParameters)},
        {"Stdin", "Stdin", Kind::Text, t(&B::setStdin)},
        {"Stdout", "Stdout", Kind::Text, t(&B::setStdout)},
        {"Stderr", "Stderr", Kind::Text, t(&B::setStderr)},
        {"ClusterInput",
         "Cluster Input File",
         Kind::Text,
         t(&B::setClusterIn),
         {},
         "More",
         [] { clusterFiles(clusterIn); }},
        {"ClusterOutput",
         "Cluster Output File",
         Kind::Text,
         t(&B::setClusterOut),
         {},
         "More",
         [] { clusterFiles(clusterOut); }},
        {"Workdir", "Initialdir", Kind::Text,
         [](Builder& b, const std::string& v) {
             b.setWorkdir(v);
             // The monitor works where the job will: relative names below mean the same.
             if (!v.empty() && chdir(v.c_str()) != 0) bld->sayPlain("Cannot change directories to " + v + "\n");
         }},
        {"NotifyUser", "Notify User", Kind::Text, t(&B::setNotifyUser)},
        {"StartDate", "Start Date mm/dd/yyyy", Kind::Text, t(&B::setStartDate)},
        {"StartTime", "Start Time hh:mm:ss", Kind::Text, t(&B::setStartTime)},
        {"Priority", "Priority", Kind::Digits, t(&B::setPriority)},
        {"ImageSize", "Image Size", Kind::Text, t(&B::setImageSize)},
        {"Class", "Class", Kind::Text, t(&B::setClass), {}, "Choices", classChoices},
        {"Hold", "Hold", Kind::List, t(&B::setHold), {"user", "system", "usersys", " "}},
        {"AccountNo", "Account Number", Kind::Text, t(&B::setAccountNo)},
        {"Environment", "Environment", Kind::Text, t(&B::setEnvironment)},
        {"CopyEnvironment", "Copy Environment", Kind::List, t(&B::setCopyEnv), {" ", "all", "master"}},
        {"Shell", "Shell", Kind::Text, t(&B::setShell)},
        {"Group", "Group", Kind::Combo, t(&B::setGroup), groupEntries()},
        {"StepName", "Step Name", Kind::Text, t(&B::setStepName)},
        {"NodeUsage", "Node Usage", Kind::List, t(&B::setNodeUsage), {"shared", "not_shared", "slice_not_shared", " "}},
        {"Depend", "Dependency", Kind::Text, t(&B::setDependency)},
        {"LargePage",
         "Large Page",
         Kind::List,
         [](Builder& b, const std::string& v) {
             // Any text but the three words, the blank included, becomes 0. The numbers are the
             // indexes of the page names in setFields, so the two must change together.
             b.setLargePage(v == "Yes" ? 1 : v == "Mandatory" ? 2 : v == "No" ? 3 : 0);
         },
         {" ", "Yes", "Mandatory", "No"}},
        {"BulkXfer", "Bulk Transfer", Kind::List, t(&B::setBulkXfer), {" ", "yes", "no"}},
        {"Rset",
         "Rset",
         Kind::Combo,
         t(&B::setRset),
         {" ", "rset_mcm_affinity", "rset_consumable_cpus"},
         "MCM options",
         mcmOptions},
        {"Comment", "Comments", Kind::Text, t(&B::setComment)},
    };
    static const char* const attrLabels[] = {
        "Architecture", "Operating System", "Disk", "Memory",     "Large Page Memory", "Total Memory",
        "Machines",     "Features",         "Pool", "WQ Version", "Connectivity"};
    static const char* const attrRows[] = {"Architecture", "OpSys",    "Disk",     "Memory", "LargePageMemory",
                                           "TotalMemory",  "Machines", "Features", "Pool",   "WQ_Version",
                                           "Connectivity"};
    reqRows.clear();
    prfRows.clear();
    // The index is at once the place in both label tables, the row's place in the form tables and
    // the attribute number given to the core. Adding an attribute means adding it at the same
    // place in all of them. The number is captured by value in each setter.
    for (int a = 0; a < kAttrCount; ++a) {
        reqRows.push_back(
            {attrRows[a], attrLabels[a], Kind::Text, [a](Builder& b, const std::string& v) { b.setReqAttr(a, v); }});
        prfRows.push_back(
            {attrRows[a], attrLabels[a], Kind::Text, [a](Builder& b, const std::string& v) { b.setPrfAttr(a, v); }});
    }
    for (auto* rows : {&reqRows, &prfRows})
        for (Row& r : *rows) {
            const bool pools = strcmp(r.name, "Pool") == 0;
            if (!pools && strcmp(r.name, "Features") != 0) continue;
            const bool none = pools ? bld->config().pools.empty() : bld->config().features.empty();
            // Static, because the row keeps only the pointer to its characters.
            static const std::string noChoices = cat(34, 86, "No Choices");
            r.button = none ? noChoices.c_str() : "Choices";
            const char* name = r.name;
            // Captures the table and the row's name instead of the row, since the rows pushed
            // below may move the others to new memory.
            r.pressed = [rows, name, pools] { attrChoices(rows, name, pools); };
        }
    reqRows.push_back({"Requirement", "Requirement", Kind::Text, t(&B::setRequirement)});
    prfRows.push_back({"Preference", "Preference", Kind::Text, t(&B::setPreference)});
    limitRows = {
        {"cpu_limit", "Cpu Limit", Kind::Text, t(&B::setCpuLimit)},
        {"data_limit", "Data Limit", Kind::Text, t(&B::setDataLimit)},
        {"core_limit", "Core Limit", Kind::Text, t(&B::setCoreLimit)},
        {"rss_limit", "Rss Limit", Kind::Text, t(&B::setRssLimit)},
        {"file_limit", "File Limit", Kind::Text, t(&B::setFileLimit)},
        {"stack_limit", "Stack Limit", Kind::Text, t(&B::setStackLimit)},
        {"job_cpu_limit", "Job CPU Limit", Kind::Text, t(&B::setJobCpuLimit)},
        {"wall_clock_limit", "Wall Clock Limit", Kind::Text, t(&B::setWallClockLimit)},
    };
    ckptRows = {
        {"ckpt_file", "Ckpt File", Kind::Text, t(&B::setCkptFile)},
        {"ckpt_dir", "Ckpt Directory", Kind::Text, t(&B::setCkptDir)},
        {"ckpt_exec_dir", "Ckpt Execute Directory", Kind::Text, t(&B::setCkptExecDir)},
        {"ckpt_time_limit", "Ckpt Time Limits", Kind::Text, t(&B::setCkptLimit)},
    };
    nodeRows = {
        {"min_nodes", "Min # of Nodes", Kind::Digits, t(&B::setMinNode)},
        {"max_nodes", "Max # of Nodes", Kind::Digits, t(&B::setMaxNode)},
        {"tasks_per_node", "Tasks Per Node", Kind::Digits, t(&B::setTasksPerNode)},
        {"total_tasks", "Total Tasks", Kind::Digits, t(&B::setTotalTasks)},
        {"task_geometry", "Task Geometry", Kind::Text, t(&B::setTaskGeometry), {}, "Set Geometry", setGeometry},
    };
    parRows = {
        {"min_processors", "Min # of Nodes", Kind::Digits, t(&B::setMinProc)},
        {"max_processors", "Max # of Nodes", Kind::Digits, t(&B::setMaxProc)},
        {"parallel_path", "Parallel Path", Kind::Text, t(&B::setParPath)},
    };
    // The order of the toggles counts, not only their values: manageCkpt takes the first Restart
    // toggle as "No". JobType goes through the local function, which also adjusts buttons and the
    // checkpoint rule, and not straight to the core.
    radios = {
        {"JobType", "Job Type", {{"JobType_Serial", "Serial", 0}, {"JobType_Parallel", "Parallel", 1}}, jobType},
        {"Notification",
         "Notification",
         {{"Notify_Always", "Always", 0},
          {"Notify_Complete", "Complete", 1},
          {"Notify_Error", "Error", 2},
          {"Notify_Never", "Never", 3},
          {"Notify_Start", "Start", 4}},
         [](int v) { bld->setNotification(v); }},
        {"Restart", "Restart", {{"Restart_no", "No", 0}, {"Restart_yes", "Yes", 1}}, [](int v) { bld->setRestart(v); }},
        {"SameNodes",
         "Same Nodes",
         {{"SameNodes_no", "No ", 0}, {"SameNodes_yes", "Yes ", 1}},
         [](int v) { bld->setSameNodes(v); }},
        {"Checkpoint",
         "Checkpoint",
         {{"Checkpoint_no", "No", 0}, {"Checkpoint_yes", "Yes", 1}, {"Checkpoint_interval", "Interval", 2}},
         [](int v) { bld->setCheckpoint(v); }},
        {"RestartCkpt",
         "Start From Ckpt",
         {{"RestartCkpt_no", "No ", 0}, {"RestartCkpt_yes", "Yes ", 1}},
         [](int v) { bld->setRestartCkpt(v); }},
    };
    // Used by position elsewhere: buildDialogs takes entry 0 as the model and entry 1 as the
    // blocking, and buildJob hides the third and fourth model toggles. The integer field beside
    // the blocking row is usable only with the kind "Integer", 2.
    nodeRadios = {
        {"node_model",
         "Select Parallel Model",
         {{"NodeModel_TPN", "Tasks Per Node", 1},
          {"NodeModel_TT", "Tasks With Uniform Blocking", 2},
          {"NodeModel_Block", "Custom Blocking ", 3},
          {"NodeModel_TaskGeom", "Custom Geometry", 4}},
         nodeModel},
        {"Blocking",
         "Blocking",
         {{"Blocking_None", "None", 1}, {"Blocking_Integer", "Integer", 2}, {"Blocking_Unlimited", "Unlimited", 3}},
         [](int k) {
             if (blockingInteger) XtSetSensitive(blockingInteger, k == 2);
             bld->setBlocking(k);
         }},
    };
    // Three radio rows each for MPI and XCPI, two for PVM.
    netRadios = {
        {"MPI_Usage",
         "Adapter Usage",
         {{"MPI_Shared", "Shared", 0}, {"MPI_Not_Shared", "Not Shared", 1}},
         [](int v) { bld->setNetUsage1(v); }},
        {"MPI_Mode", "Mode", {{"MPI_IP", "IP", 0}, {"MPI_US", "US ", 1}}, [](int v) { bld->setNetMode1(v); }},
        {"MPI_Level",
         "Communication Level",
         {{"MPI_Low", "Low ", 0}, {"MPI_Average", "Average", 1}, {"MPI_High", "High", 2}},
         [](int v) { bld->setNetSClass1(v); }},
        {"XCPI_Usage",
         "Adapter Usage",
         {{"XCPI_Shared", "Shared", 2}, {"XCPI_Not_Shared", "Not Shared", 3}},
         [](int v) { bld->setNetUsage1(v); }},
        {"XCPI_Mode", "Mode", {{"XCPI_IP", "IP", 2}, {"XCPI_US", "US ", 3}}, [](int v) { bld->setNetMode1(v); }},
        {"XCPI_Level",
         "Communication Level",
         {{"XCPI_Low", "Low ", 3}, {"XCPI_Average", "Average", 4}, {"XCPI_High", "High", 5}},
         [](int v) { bld->setNetSClass1(v); }},
        {"PVM_Usage",
         "Adapter Usage",
         {{"PVM_Shared", "Shared", 4}, {"PVM_Not_Shared", "Not Shared", 5}},
         [](int v) { bld->setNetUsage1(v); }},
        {"PVM_Mode", "Mode", {{"PVM_IP", "IP", 4}}, [](int v) { bld->setNetMode1(v); }},
    };
}

void buildProtocol(Widget parent, Protocol& p, size_t firstRadio, size_t radioCount) {
    // Builds one protocol's box. firstRadio and radioCount name its share of netRadios, so these
    // numbers in buildDialogs must follow any change to that table: MPI uses 0 to 2, XCPI 3 to 5,
    // PVM 6 and 7.
    p.box = XtVaCreateManagedWidget(p.name, xmRowColumnWidgetClass, parent, nullptr);
    Widget ck = XtVaCreateManagedWidget((std::string(p.name) + "CK").c_str(), xmRowColumnWidgetClass, p.box,
                                        XmNorientation, XmHORIZONTAL, nullptr);
    // Padded to the eight characters of "MPI_XCPI", the label that the share toggle puts in its
    // place.
    XmString pl = XmStringCreateLocalized(const_cast<char*>(&p == &mpi ? "MPI     " : p.name));
    p.toggle = XtVaCreateManagedWidget("button_0", xmToggleButtonWidgetClass, ck, XmNlabelString, pl, nullptr);
    XmStringFree(pl);
    XtAddCallback(
        p.toggle, XmNvalueChangedCallback,
        [](Widget w, XtPointer client, XtPointer) {
            auto* pp = static_cast<Protocol*>(client);
            const bool now = XmToggleButtonGetState(w);
            // An adapter requirement and a network exclude each other, unless the requirement is
            // the one that can be converted. The toggle is switched back without notification, so
            // this callback does not run again, and the requirements dialog is opened to show the
            // other side of the conflict.
            if (now && bld->foundAdapter == 1 && !bld->convZksUser) {
                XmToggleButtonSetState(w, False, False);
                showDialog("requirements");
                errorDialogOn(dialogs["requirements"],
                              cat(33, 233, "7846-154 Cannot set both Adapter Requirement and Network."));
                return;
            }
            sensitizeProtocol(*pp, now);
            // Turning a protocol off removes its network from the step at once. Turning it on
            // stores nothing yet; its fields are read by applyProtocol at the next apply.
            if (!now) bld->clearNet(pp->name);
        },
        &p);
    if (&p == &mpi) {
        p.shareToggle = XtVaCreateManagedWidget(
            "MPICKmpi_xcpi", xmToggleButtonWidgetClass, ck, XmNlabelString,
            XmStringCreateLocalized(const_cast<char*>(cat(34, 126, "Share windows between MPI and XCPI").c_str())),
            nullptr);
        XtAddCallback(
            p.shareToggle, XmNvalueChangedCallback,
            [](Widget w, XtPointer, XtPointer) {
                const bool now = XmToggleButtonGetState(w);
                if (now && bld->foundAdapter == 1 && !bld->convZksUser) {
                    XmToggleButtonSetState(w, False, False);
                    showDialog("requirements");
                    errorDialogOn(dialogs["requirements"],
                                  cat(33, 233, "7846-154 Cannot set both Adapter Requirement and Network."));
                    return;
                }
                bld->setNetMpiXcpi(now ? 1 : 0);
                XmString l = XmStringCreateLocalized(const_cast<char*>(now ? "MPI_XCPI" : "MPI     "));
                XtVaSetValues(mpi.toggle, XmNlabelString, l, nullptr);
                XmStringFree(l);
                // Sharing greys the entire XCPI box, toggle included. When it ends the box is
                // freed again, and the parts below the toggle follow the toggle's own state.
                XtSetSensitive(xcpi.box, !now);
                if (!now) sensitizeProtocol(xcpi, on(xcpi.toggle));
            },
            nullptr);
    }
    label(p.box, (std::string(p.name) + "CBlabel").c_str(), cat(34, 89, "Adapter/Network"));
    Widget cb = XmCreateDropDownComboBox(p.box, const_cast<char*>((std::string(p.name) + "CB").c_str()), nullptr, 0);
    for (const std::string& n : bld->config().networks) {
        XmString s = XmStringCreateLocalized(const_cast<char*>(n.c_str()));
        XmComboBoxAddItem(cb, s, 0, False);
        XmStringFree(s);
    }
    XtManageChild(cb);
    p.type = cb;
    label(p.box, (std::string(p.name) + "radiolabel").c_str(), cat(34, 90, "Optional Settings"));
    Widget radio = XtVaCreateManagedWidget((std::string(p.name) + "radio").c_str(), xmRowColumnWidgetClass, p.box,
                                           XmNorientation, XmHORIZONTAL, nullptr);
    for (size_t i = firstRadio; i < firstRadio + radioCount; ++i) {
        createRadio(radio, netRadios[i]);
        p.radios.push_back(&netRadios[i]);
    }
    // PVM takes no instances.
    if (&p == &pvm) return sensitizeProtocol(p, false);
    Widget text = XtVaCreateManagedWidget((std::string(p.name) + "text").c_str(), xmRowColumnWidgetClass, p.box,
                                          XmNorientation, XmHORIZONTAL, nullptr);
    label(text, "label", "Instances");
    p.instances =
        XtVaCreateManagedWidget((std::string(p.name) + "_Instances").c_str(), xmTextFieldWidgetClass, text, nullptr);
    // A box starts greyed because its toggle starts off. Last in the function, since it touches
    // the type box and the instances made above.
    sensitizeProtocol(p, false);
}

// With no consumable resource the button says so.
void noResourcesLabel() {
    Widget b = buttons["Resources"];
    if (!b) return;
    const std::string t = cat(34, 111, "No Resources");
    XmString l = XmStringCreateLocalized(const_cast<char*>(t.c_str()));
    XtVaSetValues(b, XmNlabelString, l, nullptr);
    XmStringFree(l);
    note("LABEL", "Resources|" + t);
}

void buildDialogs() {
    {
        Dialog d = makeDialog("requirements", "Requirements", "+140+238");
        createRows(d.work, reqRows);
        closeButton(d, "requirements");
        helpButton(d.actions, 19);
    }
    {
        Dialog d = makeDialog("preferences", "Preferences", "+205+340");
        createRows(d.work, prfRows);
        closeButton(d, "preferences");
        helpButton(d.actions, 17);
    }
    {
        Dialog d = makeDialog("limits", "Job Limits", "+240+450");
        createRows(d.work, limitRows);
        closeButton(d, "limits");
        helpButton(d.actions, 21);
    }
    {
        Dialog d = makeDialog("ckpt", "Checkpoint Fields", "+275+560");
        createRows(d.work, ckptRows);
        closeButton(d, "ckpt");
        helpButton(d.actions, 230);
    }
    {
        Dialog d = makeDialog("resources", "Resources", "+175+340");
        resourceRows.clear();
        // Memories take a unit; every other resource is a number.
        // A floating resource's label carries a "*".
        const BuilderConfig& cfg = bld->config();
        // A configured resource counts as floating only when its flag exists and is false; one
        // without a flag is taken as a machine resource. The name stays bare in the row, because
        // it is written into the step's text, and only the label gets the star.
        for (size_t i = 0; i < cfg.resourceNames.size(); ++i) {
            const std::string& r = cfg.resourceNames[i];
            const bool memory =
                strcasecmp(r.c_str(), "ConsumableMemory") == 0 || strcasecmp(r.c_str(), "ConsumableVirtualMemory") == 0;
            const bool floating = i < cfg.resourceIsMachine.size() && !cfg.resourceIsMachine[i];
            resourceRows.push_back({strdup(r.c_str()), strdup((floating ? r + "*" : r).c_str()),
                                    memory ? Kind::Unit : Kind::Digits, nullptr});
            resourceRows.back().help = 217;
        }
        // Called after the loop has filled the table, since the callbacks keep the rows' addresses
        // and a later push_back could move them.
        createRows(d.work, resourceRows);
        pushButton(d.actions, "Save", "Save", keep([] {
                       // Builds the step's resources text from all rows that are not blank, for
                       // example "ConsumableCpus(2) ConsumableMemory(500mb) ". The step is changed
                       // only at the very end, so an error on any row leaves the former resources
                       // as they were and the dialog open.
                       std::string text;
                       for (Row& r : resourceRows) {
                           std::string v = textOf(r.input);
                           while (!v.empty() && v[0] == ' ') v.erase(0, 1);
                           if (v.empty()) continue;
                           const bool memory = strcasecmp(r.name, "ConsumableMemory") == 0 ||
                                               strcasecmp(r.name, "ConsumableVirtualMemory") == 0;
                           if (strcasecmp(r.name, "ConsumableCpus") == 0) {
                               const long n = leadingInt(v);
                               // The policy decides whether zero is allowed: with a policy set the
                               // count must be above zero, without one zero passes. The message
                               // number and wording follow the same test.
                               if (bld->config().cpusPolicy != 0 ? n <= 0 : n < 0) {
                                   bld->foundErrors = true;
                                   return errorDialogOn(
                                       dialogs["resources"],
                                       std::string("7846-") + (bld->config().cpusPolicy != 0 ? "186" : "121") +
                                           " The resource requirement " + r.name + " must have a value greater than " +
                                           (bld->config().cpusPolicy != 0 ? "zero." : "or equal to zero."));
                               }
                           }
                           if (memory) {
                               const long n = leadingInt(v);
                               if (v.empty() || v[0] < '0' || v[0] > '9') {
                                   bld->foundErrors = true;
                                   return errorDialogOn(dialogs["resources"], "7846-190 The value " + v +
                                                                                  " in the input field for " + r.name +
                                                                                  " does not start with an integer.");
                               }
                               if (n <= 0) {
                                   bld->foundErrors = true;
                                   return errorDialogOn(dialogs["resources"], std::string("7846-186 The resource "
                                                                                          "requirement ") +
                                                                                  r.name +
                                                                                  " must have a value greater than "
                                                                                  "zero.");
                               }
                           }
                           if (memory) {
                               // The number, then its unit (a blank when none).
                               size_t k = 0;
                               while (k < v.size() && v[k] >= '0' && v[k] <= '9') ++k;
                               // Splits the value at the first character that is no digit, trims
                               // blanks around the unit and lowers its case: "500 MB" becomes
                               // "500mb". A plain "500" becomes "500 ", with the blank standing
                               // for the missing unit. A unit outside the list is refused.
                               const std::string number = v.substr(0, k);
                               std::string unit = v.substr(k);
                               while (!unit.empty() && unit[0] == ' ') unit.erase(0, 1);
                               while (!unit.empty() && unit.back() == ' ') unit.pop_back();
                               for (char& c : unit) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                               static const char* const units[] = {"b",  "w",  "eb", "ew", "gb", "gw", "kb",
                                                                   "kw", "mb", "mw", "pb", "pw", "tb", "tw"};
                               bool known = unit.empty();
                               for (const char* u : units) known = known || unit == u;
                               if (!known) {
                                   bld->foundErrors = true;
                                   return errorDialogOn(dialogs["resources"], "7846-189 Unexpected value " + v +
                                                                                  " is found in input field for " +
                                                                                  r.name + ".");
                               }
                               v = number + (unit.empty() ? " " : unit);
                           }
                           text += std::string(r.name) + "(" + v + ") ";
                       }
                       bld->setResources(text);
                       hideDialog("resources");
                   }));
        pushButton(d.actions, "Cancel", "Cancel", keep([] {
                       // Empties the rows and draws the step's resources again, so the abandoned
                       // text is gone when the dialog next opens. Clearing comes first because
                       // showResources fills only the rows it finds in the text.
                       clearRows(resourceRows);
                       showResources(bld->step().resources);
                       hideDialog("resources");
                   }));
        helpButton(d.actions, 217);
    }
    {
        Dialog d = makeDialog("nodes", "Nodes", "+70+50");
        createRadio(d.work, nodeRadios[0]);
        createRows(d.work, nodeRows);
        Widget brow = XtVaCreateManagedWidget("blocking_row", xmRowColumnWidgetClass, d.work, XmNorientation,
                                              XmHORIZONTAL, nullptr);
        createRadio(brow, nodeRadios[1]);
        blockingInteger = XtVaCreateManagedWidget("childinput", xmTextFieldWidgetClass, brow, nullptr);
        closeButton(d, "nodes");
        helpButton(d.actions, 181);
        // Greys the node rows until a model is chosen. It has to follow the rows, the blocking
        // toggles and the integer field, as it works on their widgets.
        nodeModel(0);
    }
    {
        Dialog d = makeDialog("network", "Network", "+105+125");
        Widget mf = XtVaCreateManagedWidget("mpifrm", xmFrameWidgetClass, d.work, nullptr);
        buildProtocol(mf, mpi, 0, 3);
        Widget xf = XtVaCreateManagedWidget("xcpifrm", xmFrameWidgetClass, d.work, nullptr);
        buildProtocol(xf, xcpi, 3, 3);
        closeButton(d, "network");
        helpButton(d.actions, 182);
    }
    {
        Dialog d = makeDialog("pvm", "PVM", nullptr);
        Widget ff = XtVaCreateManagedWidget("fldfrm", xmFrameWidgetClass, d.work, nullptr);
        Widget fields = XtVaCreateManagedWidget("fldform", xmRowColumnWidgetClass, ff, nullptr);
        createRows(fields, parRows);
        Widget pf = XtVaCreateManagedWidget("pvmfrm", xmFrameWidgetClass, d.work, nullptr);
        // Without configured networks PVM gets a toggle that does nothing, and pvm.toggle stays
        // null. Clearing and showing a step then skip the protocol, and its radio rows are never
        // built.
        if (!bld->config().networks.empty()) {
            buildProtocol(pf, pvm, 6, 2);
        } else {
            Widget ck = XtVaCreateManagedWidget("PVMCK", xmRowColumnWidgetClass, pf, nullptr);
            XmString l = XmStringCreateLocalized(const_cast<char*>("No Configured Adapters"));
            XtVaCreateManagedWidget("button_0", xmToggleButtonWidgetClass, ck, XmNlabelString, l, nullptr);
            XmStringFree(l);
        }
        closeButton(d, "pvm");
        helpButton(d.actions, 118);
    }
}

void menuEntry(Widget pull, const char* name, const char* text, std::function<void()> f) {
    pushButton(pull, name, text, keep(std::move(f)));
}

// Makes a menu and its button in the bar and returns the pane that menuEntry fills. The pane's
// name has "_menu" added, which keeps it apart from the button; the Help button is later found by
// its plain name.
Widget pulldown(Widget bar, const char* name) {
    Widget pull = XmCreatePulldownMenu(bar, const_cast<char*>((std::string(name) + "_menu").c_str()), nullptr, 0);
    XtAddCallback(
        pull, XmNmapCallback, [](Widget w, XtPointer, XtPointer) { shell::reportLater(w); }, nullptr);
    XtVaCreateManagedWidget(name, xmCascadeButtonWidgetClass, bar, XmNsubMenuId, pull, nullptr);
    return pull;
}

void buildWindow() {
    // The core comes first, because buildRows and the dialogs ask its configuration for groups,
    // pools, features, resources and networks. The tables come before any widget, and
    // fieldDefaults comes last, as it writes into the finished fields. Nothing is shown here: the
    // shell appears only when buildJob pops it up, so submitWindow can call this without opening
    // the builder.
    bld = std::make_unique<Builder>(builderConfig(shell::userName()), &windowUi);
    bld->config().catalogue = shell::messageCatalogue();
    buildRows();
    builderShell =
        XtVaCreatePopupShell("builder", topLevelShellWidgetClass, shell::top(), XmNtitle, "Build a Job", nullptr);
    builderForm = XtVaCreateManagedWidget("builder", xmFormWidgetClass, builderShell, nullptr);
    Widget bar = XmCreateMenuBar(builderForm, const_cast<char*>("menubar"), nullptr, 0);
    XtVaSetValues(bar, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                  XmATTACH_FORM, nullptr);
    Widget tools = pulldown(bar, "Tools");
    menuEntry(tools, "Tools_Set_Name", "Set Job Name", setJobName);
    if (multicluster())
        menuEntry(tools, "Tools_Set_Cluster", "Set Cluster",
                  [] { clusterSelect(builderShell, [](const std::string& l) { bld->setCluster(l); }); });
    menuEntry(tools, "Tools_Script", "Append Script", scriptWindow);
    menuEntry(tools, "Tools_Restore", "Restore from File", restoreFromFile);
    menuEntry(tools, "Tools_View_Job", "View Entire Job", view);
    menuEntry(tools, "Tools_What_Num", "What is Step #", whatStep);
    menuEntry(tools, "Tools_Start_New", "Start a New Job", newJob);
    Widget edit = pulldown(bar, "Edit");
    menuEntry(edit, "Edit_Add", "Add a Step", addStep);
    menuEntry(edit, "Edit_AddFirst", "Add a First Step", addFirstStep);
    menuEntry(edit, "Edit_Delete", "Delete a Step", deleteStep);
    menuEntry(edit, "Edit_Clear", "Clear Fields", clearFields);
    menuEntry(edit, "Edit_Defaults", "Set Field Defaults", fieldDefaults);
    menuEntry(edit, "Edit_Next", "Go to Next Step", nextStep);
    menuEntry(edit, "Edit_Previous", "Go to Previous Step", previousStep);
    menuEntry(edit, "Edit_Get", "Go to Step ...", getStep);
    menuEntry(edit, "Edit_Last", "Go to Last Step", lastStep);
    Widget help = pulldown(bar, "Help");
    menuEntry(help, "Help_Builder", "Window", [] { shell::help(15); });
    menuEntry(help, "Help_Tools", "Tools", [] { shell::help(115); });
    menuEntry(help, "Help_Edit", "Edit", [] { shell::help(116); });
    // Marks the Help button as the menu bar's help entry, which Motif places apart from the
    // others.
    XtVaSetValues(bar, XmNmenuHelpWidget, XtNameToWidget(bar, "Help"), nullptr);
    XtManageChild(bar);

    Widget actions =
        XtVaCreateManagedWidget("actions", xmRowColumnWidgetClass, builderForm, XmNorientation, XmHORIZONTAL,
                                XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
    submitButton = pushButton(actions, "Submit", "Submit", keep(submit));
    pushButton(actions, "Save", "Save", keep(save));
    pushButton(actions, "Close", "Close", keep(closeAll));

    Widget frm3 = XtVaCreateManagedWidget("frm3", xmFrameWidgetClass, builderForm, XmNtopAttachment, XmATTACH_WIDGET,
                                          XmNtopWidget, bar, XmNrightAttachment, XmATTACH_FORM, nullptr);
    Widget fr3 = XtVaCreateManagedWidget("fr3", xmRowColumnWidgetClass, frm3, nullptr);
    const std::pair<const char*, const char*> column[] = {
        {"Nodes", "Nodes"},         {"Network", "Network"},         {"Requirements", "Requirements"},
        {"Resources", "Resources"}, {"Preferences", "Preferences"}, {"Limits", "Limits"},
        {"Parallel", "Parallel"},   {"Ckpt", "Checkpoint Fields"},
    };
    static const std::map<std::string, const char*> opens = {{"Nodes", "nodes"},
                                                             {"Network", "network"},
                                                             {"Requirements", "requirements"},
                                                             {"Resources", "resources"},
                                                             {"Preferences", "preferences"},
                                                             {"Limits", "limits"},
                                                             {"Parallel", "pvm"},
                                                             {"Ckpt", "ckpt"}};
    for (const auto& [name, text] : column) {
        // The text is a literal held in the static map above, so the action may keep the pointer.
        const char* d = opens.at(name);
        buttons[name] = pushButton(fr3, name, text, keep([d] {
                                       // With no resources configured a notice replaces what would
                                       // be an empty dialog.
                                       if (strcmp(d, "resources") == 0 && resourceRows.empty()) {
                                           infoDialogOn(builderForm, "no_resources",
                                                        cat(34, 112,
                                                            "There are no consumable machine or floating "
                                                            "resources defined."));
                                           noResourcesLabel();
                                           return;
                                       }
                                       showDialog(d);
                                   }));
    }
    // The older job files' processor counts and path only.
    XtSetSensitive(buttons["Parallel"], False);

    Widget frm2 =
        XtVaCreateManagedWidget("frm2", xmFrameWidgetClass, builderForm, XmNtopAttachment, XmATTACH_WIDGET,
                                XmNtopWidget, bar, XmNrightAttachment, XmATTACH_WIDGET, XmNrightWidget, frm3, nullptr);
    Widget fr2 = XtVaCreateManagedWidget("fr2", xmRowColumnWidgetClass, frm2, nullptr);
    // A narrow column beside the fields: the toggles one under the other.
    for (Radio& r : radios) createRadio(fr2, r, false);

    Widget sw = XtVaCreateManagedWidget(
        "sw1", xmScrolledWindowWidgetClass, builderForm, XmNscrollingPolicy, XmAUTOMATIC, XmNtopAttachment,
        XmATTACH_WIDGET, XmNtopWidget, bar, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_WIDGET,
        XmNrightWidget, frm2, XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, actions, nullptr);
    Widget fr1 = XtVaCreateManagedWidget("fr1", xmRowColumnWidgetClass, sw, nullptr);
    for (Row& r : mainRows) {
        // These rows stay without widgets, and pressEnter skips them by the same test. The two
        // tests must agree.
        if (strncmp(r.name, "Cluster", 7) == 0 && !multicluster()) continue;
        createRow(fr1, r);
        // The MCM options follow the rset.
        if (strcmp(r.name, "Rset") == 0) mcmButton = r.buttonWidget;
    }
    buildDialogs();
    // Only after buildDialogs, which is what fills the resource rows; before it the table is empty
    // whatever the configuration says.
    if (resourceRows.empty()) noResourcesLabel();
    fieldDefaults();
}

}  // namespace

void buildJob(int type) {
    // Built once and reused, so a later call shows the job as it was left, with the new type.
    // setRadio does not notify, hence the separate call of jobType, which greys the buttons and
    // tells the core.
    if (!bld) buildWindow();
    if (Radio* r = radioNamed(radios, "JobType")) setRadio(*r, type);
    jobType(type);
    if (strcasecmp(bld->config().schedulerType.c_str(), "API") == 0) {
        if (Radio* r = radioNamed(nodeRadios, "node_model")) {
            // Takes away "Custom Blocking" and "Custom Geometry", the models whose keywords the
            // message below names as not supported.
            XtUnmanageChild(r->widgets[2]);
            XtUnmanageChild(r->widgets[3]);
        }
        bld->say(33, 115,
                 "The %1$s scheduler is in use, so the following job cmd file keywords are not supported:\n%2$s.\n",
                 {bld->config().schedulerType, "\tblocking\n\ttask_geometry"});
    }
    if (strcasecmp(bld->config().schedulerType.c_str(), "WQ_DEFAULT") == 0) {
        // Here the whole choice of a model is greyed, and with it the way to free the rows that
        // depend on one.
        if (Radio* r = radioNamed(nodeRadios, "node_model")) XtSetSensitive(r->box, False);
        bld->say(33, 115,
                 "The %1$s scheduler is in use, so the following job cmd file keywords are not supported:\n%2$s.\n",
                 {bld->config().schedulerType, "\ttasks_per_node\n\ttotal_tasks\n\tblocking\n\ttask_geometry"});
    }
    for (Row* r :
         {rowNamed(nodeRows, "total_tasks"), rowNamed(nodeRows, "tasks_per_node"), rowNamed(nodeRows, "task_geometry")})
        if (r) XtSetSensitive(r->form, False);
    // The MCM options belong to one rset value only, so the button follows the rset of the shown
    // step.
    if (mcmButton) XtSetSensitive(mcmButton, strcasecmp(bld->step().rset.c_str(), "rset_mcm_affinity") == 0);
    XtPopup(builderShell, XtGrabNone);
    XRaiseWindow(XtDisplay(builderShell), XtWindow(builderShell));
    shell::reportLater(builderShell);
    stepNote();
}

// ---- the "Submit a Job" window

namespace {

Widget submitShell = nullptr, submitBox = nullptr;
std::string submitCluster;
bool submitClusterChosen = false;  // by the resource or the Change Cluster button

void setSubmitTitle() {
    // Three titles: "any" without regard to case, no cluster, or the chosen names filled into the
    // text. The shell must exist, so this runs only after the window has been built.
    const std::string t = strcasecmp(submitCluster.c_str(), "any") == 0 ? cat(34, 152, "Submit a job to any cluster")
                          : submitCluster.empty()                       ? cat(34, 153, "Submit a job")
                                                  : cat(34, 151, "Submit a job to %1$s ", {submitCluster});
    XtVaSetValues(submitShell, XmNtitle, t.c_str(), nullptr);
}

// The directory of a file becomes the monitor's working directory.
void chdirOf(const std::string& path) {
    // "/u/jobs/a.cmd" leads to "/u/jobs" and "/a.cmd" to "/". A name without a slash changes
    // nothing, and a directory that cannot be entered is passed over without a message.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    if (chdir(dir.c_str()) == 0) shell::say(Message{kMsgDebug, 0, 0, "Changing directories to %s\n", {dir}});
}

std::string boxText() {
    Widget t = XmFileSelectionBoxGetChild(submitBox, XmDIALOG_TEXT);
    return textOf(t);
}

}  // namespace

void submitWindow() {
    // The builder is needed even when its window is not wanted: submitFile reports through it, and
    // the cluster choice reads its configuration.
    if (!bld) {
        buildWindow();
    }
    if (!submitShell) {
        char cwd[PATH_MAX];
        const std::string mask = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/*.cmd" : "*.cmd";
        submitBox = XmCreateFileSelectionDialog(shell::top(), const_cast<char*>("submit"), nullptr, 0);
        submitShell = XtParent(submitBox);
        XtVaSetValues(submitShell, XmNgeometry, "+50+300", nullptr);
        XmString m = XmStringCreateLocalized(const_cast<char*>(mask.c_str()));
        // Keeps the window up after OK, so several files can be submitted one after another.
        // Cancel therefore has to unmanage it explicitly.
        XtVaSetValues(submitBox, XmNdirMask, m, XmNautoUnmanage, False, nullptr);
        XmStringFree(m);
        Widget form =
            XtVaCreateManagedWidget("form", xmRowColumnWidgetClass, submitBox, XmNorientation, XmHORIZONTAL, nullptr);
        pushButton(form, "Edit", "Edit", keep([] {
                       const std::string f = boxText();
                       chdirOf(f);
                       // The configured command is split at blanks into separate arguments. The
                       // file name is added whole, so blanks in it do no harm.
                       std::istringstream words(shell::editCommand());
                       Argv argv;
                       for (std::string w; words >> w;) argv.push_back(w);
                       argv.push_back(f);
                       shell::run(argv, nullptr);
                   }));
        pushButton(form, "Shell", "Shell", keep([] {
                       // Done before the command is started, so the shell opens in the directory
                       // of the selected file.
                       chdirOf(boxText());
                       std::istringstream words(shell::shellCommand());
                       Argv argv;
                       for (std::string w; words >> w;) argv.push_back(w);
                       shell::run(argv, nullptr);
                   }));
        if (multicluster())
            pushButton(form, "Change_Cluster", "Change Cluster", keep([] {
                           clusterSelect(submitShell, [](const std::string& l) {
                               submitCluster = l;
                               submitClusterChosen = true;
                               setSubmitTitle();
                           });
                       }));
        XtAddCallback(
            submitBox, XmNokCallback,
            [](Widget, XtPointer, XtPointer call) {
                XmString v = static_cast<XmFileSelectionBoxCallbackStruct*>(call)->value;
                char* c = static_cast<char*>(
                    XmStringUnparse(v, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
                const std::string path = c ? c : "";
                XtFree(c);
                chdirOf(path);
                const char* old = getenv("WQ_CLUSTER_LIST");
                const bool had = old != nullptr;
                const std::string before = had ? old : "";
                const bool set = submitClusterChosen;
                // The command takes its cluster list from the environment, so the choice is set
                // just for the start and the monitor's own value is put back, or removed when
                // there was none. Without a choice the variable is left alone and an inherited
                // value applies.
                if (set) setenv("WQ_CLUSTER_LIST", submitCluster.c_str(), 1);
                submitFile(path, false);
                if (set) {
                    if (had)
                        setenv("WQ_CLUSTER_LIST", before.c_str(), 1);
                    else
                        unsetenv("WQ_CLUSTER_LIST");
                }
            },
            nullptr);
        XtAddCallback(
            submitBox, XmNcancelCallback, [](Widget w, XtPointer, XtPointer) { XtUnmanageChild(w); }, nullptr);
        XtUnmanageChild(XmFileSelectionBoxGetChild(submitBox, XmDIALOG_HELP_BUTTON));
        submitCluster = shell::clusterResource();
        // A cluster given by the resource counts as chosen from the start. An empty one does not,
        // so the variable is not overwritten with nothing.
        submitClusterChosen = !submitCluster.empty();
        setSubmitTitle();
    }
    XtManageChild(submitBox);
    shell::reportLater(submitBox);
    // The box is only ever unmanaged, not destroyed, so the timer may still use this widget when
    // it fires 400 milliseconds later.
    Widget list = XmFileSelectionBoxGetChild(submitBox, XmDIALOG_LIST);
    shell::reportRows(list);
    XtAppAddTimeOut(
        shell::context(), 400, [](XtPointer l, XtIntervalId*) { shell::reportRows(static_cast<Widget>(l)); }, list);
}

}  // namespace xwq
