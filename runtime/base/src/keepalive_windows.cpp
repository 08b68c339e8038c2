// Windows side: not written yet.
