"""The walkthrough of pipes: a trace of any command, or /proc of a live
tree, told to one model of what the kernel holds, and shown step by step.

One subpackage per layer, each using only the layers below it:

    events    strace's text or the eBPF recorder's read into one kind of event
    model     the one owner of the state: tables, open files, pipes, processes
    sources   what feeds the model: a trace, /proc of a live tree
    views     a moment of the model, its rows and words, the wait-for graph
    backends  text, SVG, page, JSON, each drawn from the same states
    run       process supervision, the scenarios, the command line
"""
