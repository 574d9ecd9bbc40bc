"""strace's text read into events, and the source line of each call."""
