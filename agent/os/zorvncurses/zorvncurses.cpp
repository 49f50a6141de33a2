#include "os/zorvncurses/zorvncurses.h"

#include <signal.h>

#include <atomic>
#include <stdexcept>

#include <ncurses.h>

namespace zorv::ncurses {

namespace {
std::weak_ptr<MainWindow> s_main;
// Read by the signal path, which must not touch the weak pointer.
std::atomic<bool> s_cursesOn{false};

void ignoreResize(int) {}
} // namespace

WINDOW* Window::handle() const {
    if (!m_handle) throw std::runtime_error("Uninitialized ncurses window");
    return m_handle;
}

std::pair<int, int> Window::size() const {
    WINDOW* w = handle();
    return {getmaxy(w), getmaxx(w)};
}

void Window::refresh() { (void)wrefresh(handle()); }
void Window::move(int row, int column) { (void)wmove(handle(), row, column); }
void Window::addString(std::string const& text) { (void)waddnstr(handle(), text.c_str(), -1); }
void Window::addBorder() { (void)wborder(handle(), 0, 0, 0, 0, 0, 0, 0, 0); }
void Window::erase() { (void)werase(handle()); }

MainWindow::MainWindow() : Window(nullptr) {
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    m_handle = stdscr;
    s_cursesOn = true;
    // A resized terminal keeps the layout made at start.
    struct sigaction action {};
    action.sa_handler = ignoreResize;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGWINCH, &action, nullptr);
}

MainWindow::~MainWindow() {
    if (s_cursesOn.exchange(false)) endwin();
}

std::shared_ptr<MainWindow> MainWindow::get() {
    if (auto existing = s_main.lock()) return existing;
    std::shared_ptr<MainWindow> created(new MainWindow());
    s_main = created;
    return created;
}

bool MainWindow::active() { return s_cursesOn; }

void MainWindow::restoreTerminal() noexcept {
    if (s_cursesOn.exchange(false)) endwin();
}

std::shared_ptr<ChildWindow> MainWindow::child(int rows, int columns, int row, int column) {
    return std::make_shared<ChildWindow>(rows, columns, row, column, shared_from_this());
}

ChildWindow::ChildWindow(int rows, int columns, int row, int column, std::shared_ptr<MainWindow> main)
    : Window(newwin(rows, columns, row, column)), m_main(std::move(main)) {}

ChildWindow::~ChildWindow() {
    // A refused child has nothing to delete.
    if (m_handle) delwin(m_handle);
}

} // namespace zorv::ncurses
