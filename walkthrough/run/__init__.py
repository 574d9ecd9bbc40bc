"""Process supervision, the scenarios and the command line."""
