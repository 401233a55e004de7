"""Ctrl-C stops a long query with KeyboardInterrupt, and the model then
answers as before."""
import json

from sigint_child import interrupt_child


# The child says from inside the query that it started (the warning about
# the NaN in its rows goes to stderr), after which the parent sends SIGINT.
# The query (a million rows against 3,000 training samples in 40 trees)
# would take minutes to finish on one thread; predictions and probabilities
# stop the same way (see the C++ interrupt tests).
CHILD = r"""
import json, signal, sys, warnings
import numpy as np, Kavtide as k

# Ctrl-C's usual handler, also under a runner started in the background.
signal.signal(signal.SIGINT, signal.default_int_handler)

def query_started(*args, **kwargs):
    print("query started", file=sys.stderr, flush=True)

rng = np.random.default_rng(0)
X = rng.normal(size=(3000, 4)).astype(np.float32)
y = (X[:, 0] + X[:, 1] > 0).astype(np.int32)
est = k.RandomForestClassifier(ntree=40, compute_leaf_assignments=True, show_progress=False)
est.fit(X, y)
few = X[:20]
answers = lambda: [a.tolist() for a in (est.predict(few), est.predict_proba(few),
                                        *est.predict_top_k_similar(few, 5))]
before = answers()
many = rng.normal(size=(1_000_000, 4)).astype(np.float32)
many[0, 0] = np.nan
warnings.simplefilter("always")
warnings.showwarning = query_started
out = {}
try:
    est.predict_top_k_similar(many, 5)
    out["query"] = "finished"
except KeyboardInterrupt:
    out["query"] = "KeyboardInterrupt"
out["answers as before"] = answers() == before
print(json.dumps(out), flush=True)
"""


def test_sigint_stops_a_long_query_and_the_model_answers_as_before():
    # Unstopped, the query takes minutes.
    code, out, err = interrupt_child(CHILD, [], "query started",
                                     env={"KAV_STANDIN_DEVICES": "0", "OMP_NUM_THREADS": "1"},
                                     timeout=100)
    assert code == 0, err[-3000:]
    assert json.loads(out.splitlines()[-1]) == {
        "query": "KeyboardInterrupt", "answers as before": True}
