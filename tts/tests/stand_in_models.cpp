/*
 * Assembles small ONNX graphs in memory and returns them as serialised bytes, so that tests need
 * no model files. The helpers append inputs, constants and nodes to a graph, and the two builders
 * chain them and finish with serialise. Nodes are linked by name alone: an input must repeat the
 * exact name of a graph input, a constant or an earlier node's output.
 */
#include "tts/tests/stand_in_models.h"

#include <onnx/onnx_pb.h>

#include <initializer_list>

namespace tts::testing {

namespace {

// A dimension that starts with a digit becomes a fixed size, anything else a symbolic one: {"1",
// "n"} declares one row of variable length.
void add_value(onnx::ValueInfoProto* v, const std::string& name, int elem_type, std::initializer_list<const char*> dims) {
    v->set_name(name);
    auto* tensor = v->mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(elem_type);
    auto* shape = tensor->mutable_shape();
    for (const char* d : dims) {
        auto* dim = shape->add_dim();
        if (d[0] >= '0' && d[0] <= '9')
            dim->set_dim_value(std::stoll(d));
        else
            dim->set_dim_param(d);
    }
}

// The returned node still belongs to the graph; callers use it to attach an attribute.
onnx::NodeProto* add_node(onnx::GraphProto* g, const std::string& op, std::initializer_list<std::string> in,
                          const std::string& out) {
    auto* n = g->add_node();
    n->set_op_type(op);
    for (const auto& i : in) n->add_input(i);
    n->add_output(out);
    return n;
}

void add_int_attribute(onnx::NodeProto* n, const std::string& name, std::int64_t value) {
    auto* a = n->add_attribute();
    a->set_name(name);
    // Readers choose the value field by this type, so it must agree with set_i.
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(value);
}

void add_int64_constant(onnx::GraphProto* g, const std::string& name, std::initializer_list<std::int64_t> values) {
    auto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::INT64);
    t->add_dims(static_cast<std::int64_t>(values.size()));
    for (auto v : values) t->add_int64_data(v);
}

// No dimensions are added, which makes this a rank 0 scalar that broadcasts against a tensor of
// any shape.
void add_float_scalar(onnx::GraphProto* g, const std::string& name, float value) {
    auto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    t->add_float_data(value);
}

std::string serialise(onnx::ModelProto& model) {
    model.set_ir_version(8);
    model.set_producer_name("brindlemoor-tests");
    auto* opset = model.add_opset_import();
    opset->set_domain("");
    // The opset fixes how operators take their arguments; at 17, Unsqueeze reads its axes from an
    // input, as the pronunciation graph does.
    opset->set_version(17);
    std::string bytes;
    model.SerializeToString(&bytes);
    return bytes;
}

}  // namespace

// Id 5 at speed 1 with voice 2 gives (5 + 2) * 0.001 = 0.007. Tile repeats the whole row, so two
// ids A and B with three samples each come out as A B A B A B, not in blocks.
std::string make_voice_stand_in(std::int64_t samples_per_id, float floor) {
    onnx::ModelProto model;
    auto* g = model.mutable_graph();
    g->set_name("voice_stand_in");
    add_value(g->add_input(), "input_ids", onnx::TensorProto::INT64, {"1", "n"});
    add_value(g->add_input(), "speed", onnx::TensorProto::FLOAT, {"1"});
    add_value(g->add_input(), "voice", onnx::TensorProto::INT64, {"1"});
    add_value(g->add_output(), "waveform", onnx::TensorProto::FLOAT, {"1", "samples"});
    add_float_scalar(g, "scale", 0.001f);
    add_int64_constant(g, "repeats", {1, samples_per_id});
    // Mul and Add need operands of one type, so the integer inputs are cast to float first.
    add_int_attribute(add_node(g, "Cast", {"input_ids"}, "ids_f"), "to", onnx::TensorProto::FLOAT);
    add_int_attribute(add_node(g, "Cast", {"voice"}, "voice_f"), "to", onnx::TensorProto::FLOAT);
    add_node(g, "Mul", {"ids_f", "speed"}, "scaled");
    add_node(g, "Add", {"scaled", "voice_f"}, "shifted");
    add_node(g, "Mul", {"shifted", "scale"}, "small");
    // Both branches must end in a node that produces "waveform", the declared output.
    if (floor != 0.0f) {
        add_float_scalar(g, "floor", floor);
        add_node(g, "Add", {"small", "floor"}, "raised");
        add_node(g, "Tile", {"raised", "repeats"}, "waveform");
    } else {
        add_node(g, "Tile", {"small", "repeats"}, "waveform");
    }
    return serialise(model);
}

// Ids pass through the shapes [1, t], [1, t, 1], [1, t, 3] and [1, 3t]. The extra axis keeps the
// copies adjacent: 7 9 becomes 7 7 7 9 9 9. A set pad flag adds 1 to its id.
std::string make_pronunciation_stand_in() {
    onnx::ModelProto model;
    auto* g = model.mutable_graph();
    g->set_name("pronunciation_stand_in");
    add_value(g->add_input(), "chars", onnx::TensorProto::INT64, {"1", "t"});
    add_value(g->add_input(), "pad", onnx::TensorProto::BOOL, {"1", "t"});
    add_value(g->add_output(), "best", onnx::TensorProto::INT64, {"1", "t3"});
    add_int64_constant(g, "axes", {2});
    add_int64_constant(g, "repeats", {1, 1, 3});
    add_int64_constant(g, "flat", {1, -1});
    add_int_attribute(add_node(g, "Cast", {"pad"}, "pad_i"), "to", onnx::TensorProto::INT64);
    add_node(g, "Add", {"chars", "pad_i"}, "ids");
    add_node(g, "Unsqueeze", {"ids", "axes"}, "column");
    add_node(g, "Tile", {"column", "repeats"}, "tripled");
    add_node(g, "Reshape", {"tripled", "flat"}, "best");
    return serialise(model);
}

// The length comes from the string, so zero bytes inside a serialised model are copied too.
std::vector<std::uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The path names the x64 Linux build, and its existence is not checked here.
std::string ort_library_path() {
    return std::string(BRINDLEMOOR_VENDOR_DIR) + "/onnxruntime-node-1.24.3/package/bin/napi-v6/linux/x64/libonnxruntime.so.1";
}

}  // namespace tts::testing
