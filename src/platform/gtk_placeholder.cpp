// Keeps the GTK library non-empty while the backend is being written.
