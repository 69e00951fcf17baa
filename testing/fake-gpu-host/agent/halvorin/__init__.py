"""The experiment agent of the fake GPU host; see agent.py."""
