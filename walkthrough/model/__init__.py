"""The one owner of the state: what the kernel keeps."""
