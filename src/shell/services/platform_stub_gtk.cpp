// placeholder until the GTK shell lands
