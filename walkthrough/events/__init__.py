"""What strace and the eBPF recorder wrote, read into one kind of event; and
the source line of each call."""
